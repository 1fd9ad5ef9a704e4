import type { UpdateInfo } from "./updateService";
import type { ProgressPayload } from "./updateBridge";

export type Phase = "found" | "downloading" | "ready" | "failed" | "not-in-applications" | "not-writable";
export type ActionKey = "page" | "dismiss" | "cancel" | "restart" | "later" | "start" | "website";

export interface BannerAction {
  key: ActionKey;
  label: string;
  variant: "primary" | "ghost" | "quiet";
  disabled?: boolean;
}

export interface BannerView {
  tone: "" | "is-ready" | "is-fail" | "is-busy";
  text: string;
  actions: BannerAction[];
  progress?: number | null;
}

export const READINESS_POLL_MS = 5000;

export function downloadPercent(progress: ProgressPayload): number | null {
  const { downloaded, total } = progress;
  if (typeof total !== "number" || !Number.isFinite(total) || total <= 0) return null;
  const value = Math.round(((Number(downloaded) || 0) / total) * 100);
  return Math.min(100, Math.max(0, value));
}

const KEEP = "你现在的版本还能用，任务都还在。";
const dismiss: BannerAction = { key: "dismiss", label: "本次忽略", variant: "ghost" };
const website: BannerAction = { key: "website", label: "去官网下载", variant: "quiet" };

export function bannerView(info: UpdateInfo, phase: Phase, busy: boolean, progress: ProgressPayload): BannerView {
  const v = info.version;
  if (!info.selfUpdate) {
    return { tone: "", text: "发现新版本 " + v, actions: [{ key: "page", label: "前往下载", variant: "primary" }, dismiss] };
  }
  switch (phase) {
    case "downloading":
      return {
        tone: "",
        text: "正在下载新版本 " + v + "，可以取消。",
        actions: [{ key: "cancel", label: "取消", variant: "ghost" }],
        progress: downloadPercent(progress),
      };
    case "ready":
      return {
        tone: "is-ready",
        text: "更新已下载，重启后生效。",
        actions: [
          { key: "restart", label: "立即重启", variant: "primary" },
          { key: "later", label: "稍后", variant: "quiet" },
        ],
      };
    case "failed":
      return { tone: "is-fail", text: "更新没成功。" + KEEP, actions: [{ key: "start", label: "重试", variant: "primary" }, website] };
    case "not-in-applications":
      return {
        tone: "is-fail",
        text: "更新没成功。薇摩拉要放在「应用程序」文件夹里才能自动更新：请先退出薇摩拉，把薇摩拉拖进「应用程序」，再从「应用程序」里打开，然后点更新。" + KEEP,
        actions: [website, dismiss],
      };
    case "not-writable":
      return {
        tone: "is-fail",
        text: "更新没成功。这台电脑现在登录的账户，没有权限替换薇摩拉：请换管理员账户打开薇摩拉再点更新，或者去官网下载新版。" + KEEP,
        actions: [website, dismiss],
      };
    default:
      break;
  }
  if (busy) {
    return {
      tone: "is-busy",
      text: "发现新版本 " + v + "。有任务正在进行，完成后再更新。",
      actions: [{ key: "start", label: "立即更新", variant: "primary", disabled: true }, dismiss],
    };
  }
  return { tone: "", text: "发现新版本 " + v, actions: [{ key: "start", label: "立即更新", variant: "primary" }, dismiss] };
}
