import { invoke, listenEvent } from "../bridge/invoke";

export type Readiness = "ok" | "busy" | "not-in-applications" | "not-writable" | "not-supported";
export type Settle = "ready" | "failed" | "cancelled";
export interface ProgressPayload {
  downloaded?: number;
  total?: number | null;
}

/** Resolves null when the command succeeds, else its rejection value; never rejects. */
export async function callForError(cmd: string): Promise<unknown> {
  try {
    await invoke(cmd);
    return null;
  } catch (error) {
    return error;
  }
}

export interface UpdateBridge {
  check(): Promise<unknown>;
  openDownloadPage(): Promise<unknown>;
  readiness(): Promise<unknown>;
  startDownload(): Promise<unknown>;
  install(): Promise<unknown>;
  cancelDownload(): Promise<unknown>;
  onProgress(listener: (payload: ProgressPayload) => void): Promise<() => void>;
  onSettled(listener: (settle: Settle) => void): Promise<() => void>;
}

const quietly = (unlisten: () => Promise<void>) => () => void unlisten().catch(() => undefined);

export const updateBridge: UpdateBridge = {
  check: () => invoke("check_for_update"),
  openDownloadPage: () => invoke("open_download_page"),
  readiness: () => invoke("app_update_readiness"),
  startDownload: () => callForError("start_app_update"),
  install: () => callForError("install_app_update"),
  cancelDownload: () => invoke("cancel_app_update"),
  onProgress: async (listener) => quietly(await listenEvent<ProgressPayload>("app-update://progress", listener)),
  onSettled: async (listener) => {
    const names: Settle[] = ["ready", "failed", "cancelled"];
    const stops: Array<() => void> = [];
    try {
      for (const name of names) stops.push(quietly(await listenEvent(`app-update://${name}`, () => listener(name))));
    } catch (error) {
      stops.forEach((stop) => stop());
      throw error;
    }
    return () => stops.forEach((stop) => stop());
  },
};
