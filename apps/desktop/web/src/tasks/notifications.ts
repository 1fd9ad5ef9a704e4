// Desktop notification when a task finishes; a convenience, so every failure is swallowed.
import { invoke } from "../bridge/invoke";

export const NOTIFICATION_TITLE = "薇摩拉";

export function episodeNameFromOutputDir(outputDir: unknown): string | null {
  if (typeof outputDir !== "string") return null;
  const segments = outputDir.replace(/\\/g, "/").replace(/\/+$/, "").split("/");
  const name = segments[segments.length - 1].replace(/_output$/, "").trim();
  return name === "" ? null : name;
}

export function completionBody(outputDir: unknown): string {
  const name = episodeNameFromOutputDir(outputDir);
  return name === null ? "这一集做完了，回到薇摩拉看结果。" : `${name} 做完了，回到薇摩拉看结果。`;
}

async function permissionGranted(): Promise<boolean> {
  const page = typeof Notification === "undefined" ? undefined : Notification.permission;
  if (page === "granted" || page === "denied") return page === "granted";
  return (await invoke("plugin:notification|is_permission_granted")) === true;
}

/** Asks for permission once the user starts a task, unless it is already granted. */
export async function ensureNotificationPermission(): Promise<void> {
  try {
    if (await permissionGranted()) return;
    if (typeof Notification !== "undefined") await Notification.requestPermission();
  } catch {
    // no permission: the task pages report the completion themselves
  }
}

export async function notifyTaskCompleted(outputDir: unknown): Promise<void> {
  try {
    if (!(await permissionGranted())) return;
    await invoke("plugin:notification|notify", { options: { title: NOTIFICATION_TITLE, body: completionBody(outputDir) } });
  } catch {
    // swallowed: see above
  }
}
