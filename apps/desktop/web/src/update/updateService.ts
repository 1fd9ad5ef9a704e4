import { updateBridge, type ProgressPayload, type Readiness, type UpdateBridge } from "./updateBridge";

export interface UpdateInfo {
  version: string;
  selfUpdate: boolean;
}

export type DownloadOutcome = "ready" | "cancelled" | "failed" | "busy" | "not-in-applications" | "not-writable";

export interface UpdateService {
  check(): Promise<UpdateInfo | null>;
  openDownloadPage(): Promise<void>;
  readiness(): Promise<Readiness | string>;
  download(listener: (payload: ProgressPayload) => void): Promise<DownloadOutcome>;
  cancel(): Promise<void>;
  installAndRestart(): Promise<string>;
}

const HELD_BACK = ["busy", "not-in-applications", "not-writable"];

export function toUpdateInfo(reply: unknown): UpdateInfo | null {
  if (!reply || typeof reply !== "object") return null;
  const { version, selfUpdate } = reply as { version?: unknown; selfUpdate?: unknown };
  if (typeof version !== "string" || !version.trim()) return null;
  return { version: version.trim(), selfUpdate: selfUpdate === true };
}

export function createUpdateService(bridge: UpdateBridge): UpdateService {
  let checking: Promise<UpdateInfo | null> | null = null;
  return {
    check() {
      checking ??= bridge.check().then(toUpdateInfo, () => null);
      return checking;
    },
    async openDownloadPage() {
      try {
        await bridge.openDownloadPage();
      } catch {
        // the desktop's refusal is not shown
      }
    },
    async readiness() {
      try {
        return (await bridge.readiness()) as Readiness;
      } catch {
        return "not-supported";
      }
    },
    async download(listener) {
      const stops: Array<() => void> = [];
      try {
        stops.push(await bridge.onProgress(listener));
        let settle: (value: DownloadOutcome) => void = () => undefined;
        const settled = new Promise<DownloadOutcome>((resolve) => (settle = resolve));
        stops.push(await bridge.onSettled((value) => settle(value)));
        const started = await bridge.startDownload();
        if (typeof started === "string" && HELD_BACK.includes(started)) return started as DownloadOutcome;
        if (started !== null) return "failed";
        return await settled;
      } catch {
        return "failed";
      } finally {
        stops.forEach((stop) => stop());
      }
    },
    async cancel() {
      try {
        await bridge.cancelDownload();
      } catch {
        // nothing to show
      }
    },
    async installAndRestart() {
      try {
        const value = await bridge.install();
        return value === null ? "failed" : String(value);
      } catch {
        return "failed";
      }
    },
  };
}

export const updateService = createUpdateService(updateBridge);
