import type { SessionStatus } from "../auth/accountBridge";
import { OFFLINE_MESSAGE } from "../auth/errors";

export type SessionState =
  | { status: "restoring" }
  | { status: "authenticated"; activationHintEmail?: string }
  | { status: "anonymous" }
  | { status: "expired"; cleanupWarning?: true }
  | { status: "offline"; message: string }
  | { status: "error"; message: string };

export type LoginNoticeKind = "signedOut" | "logoutFailed" | "expired" | "expiredCleanupFailed" | "offline" | "recoveryFailed";

export interface FromLocation {
  pathname: string;
  search?: string;
  hash?: string;
}

export interface LoginNavState {
  from?: FromLocation;
  notice?: LoginNoticeKind;
}

export const RESTORE_FAILED_MESSAGE = "无法恢复登录状态，请重试";

export function statusReason(reply: Partial<SessionStatus> | null | undefined): string {
  if (reply && typeof reply.reason === "string") return reply.reason;
  return reply?.authenticated === true ? "authenticated" : "anonymous";
}

export function toSessionState(reply: Partial<SessionStatus> | null | undefined): SessionState {
  switch (statusReason(reply)) {
    case "authenticated":
      return { status: "authenticated" };
    case "expired":
      return reply?.cleanupFailed === true ? { status: "expired", cleanupWarning: true } : { status: "expired" };
    case "offline":
      return { status: "offline", message: OFFLINE_MESSAGE };
    case "recoveryFailed":
      return { status: "error", message: RESTORE_FAILED_MESSAGE };
    default:
      return { status: "anonymous" };
  }
}

export interface LoginNotice {
  tone: "success" | "warning" | "danger";
  text: string;
}

export function loginNotice(notice: LoginNoticeKind | undefined, state: SessionState): LoginNotice | null {
  if (notice === "signedOut") return { tone: "success", text: "你已安全退出登录。" };
  if (notice === "logoutFailed") return { tone: "danger", text: "本地登录凭证未能完全清理，请关闭应用后重试。" };
  if (notice === "expiredCleanupFailed" || (state.status === "expired" && state.cleanupWarning)) {
    return { tone: "danger", text: "登录已过期，请重新登录。本地凭证未能完全清理，请关闭应用后重试。" };
  }
  if (notice === "expired" || state.status === "expired") return { tone: "warning", text: "登录已过期，请重新登录" };
  if (notice === "offline" || state.status === "offline") {
    return { tone: "warning", text: state.status === "offline" ? state.message : OFFLINE_MESSAGE };
  }
  if (notice === "recoveryFailed" || state.status === "error") {
    return { tone: "danger", text: state.status === "error" ? state.message : RESTORE_FAILED_MESSAGE };
  }
  return null;
}

export function activationHintText(email: string): string {
  return `激活信已发到 ${email.trim()}，去邮箱点信里的链接领取积分`;
}

/** Where a sign-in returns to: the refused location, unless it leaves the app or is a sign-in page. */
export function returnTarget(navState: unknown): string {
  const from = (navState as LoginNavState | null | undefined)?.from;
  const path = from && typeof from.pathname === "string" ? from.pathname : "";
  if (!path.startsWith("/") || path.startsWith("//") || path === "/login" || path === "/register") return "/tasks";
  const search = typeof from?.search === "string" ? from.search : "";
  const hash = typeof from?.hash === "string" ? from.hash : "";
  return path + search + hash;
}

export function noticeForState(state: SessionState): LoginNoticeKind | undefined {
  switch (state.status) {
    case "expired":
      return state.cleanupWarning ? "expiredCleanupFailed" : "expired";
    case "offline":
      return "offline";
    case "error":
      return "recoveryFailed";
    default:
      return undefined;
  }
}
