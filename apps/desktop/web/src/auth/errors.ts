export type AuthErrorCode =
  | "unknown"
  | "rateLimited"
  | "invalidCredentials"
  | "invalidInvite"
  | "emailRegistered"
  | "offline"
  | "logoutFailed";

export type AuthContext = "login" | "register" | "reset" | "logout";

export class AuthError extends Error {
  readonly code: AuthErrorCode;
  constructor(code: AuthErrorCode, message: string) {
    super(message);
    this.name = "AuthError";
    this.code = code;
  }
}

export interface AuthRefusal {
  code: string;
  detail: string;
  retryAfterSeconds: number | null;
}

/** The text of a rejection: a string or an Error's message, trimmed; anything else is empty. */
export function errorText(value: unknown): string {
  if (typeof value === "string") return value.trim();
  if (value instanceof Error) return (value.message ?? "").trim();
  return "";
}

export function parseAuthErrorPayload(text: string): AuthRefusal | null {
  if (!text.startsWith("{") || !text.endsWith("}")) return null;
  let parsed: unknown;
  try {
    parsed = JSON.parse(text);
  } catch {
    return null;
  }
  if (!parsed || typeof parsed !== "object" || Array.isArray(parsed)) return null;
  const record = parsed as Record<string, unknown>;
  const code = typeof record.code === "string" ? record.code : "";
  // Cut by characters, not UTF-16 units, so a detail never ends in half a surrogate pair.
  const detail = typeof record.detail === "string" ? Array.from(record.detail.trim()).slice(0, 200).join("") : "";
  const retry = record.retryAfterSeconds;
  const retryAfterSeconds = typeof retry === "number" && Number.isFinite(retry) && retry >= 0 ? retry : null;
  if (!code || !detail) return null;
  return { code, detail, retryAfterSeconds };
}

const INVITE_TEXTS = ["邀请码无效、缺失或已用完", "缺少邀请码", "邀请码无效", "邀请码已用完", "邀请码已禁用", "邀请码已过期"];
export const OFFLINE_MESSAGE = "网络不可用，请检查连接后重试";

export function toAuthError(value: unknown, context: AuthContext): AuthError {
  const text = errorText(value);
  if (context === "reset") {
    return text.includes("请输入邮箱") ? new AuthError("unknown", "请输入邮箱") : new AuthError("unknown", "发送失败，请稍后重试");
  }
  const refusal = parseAuthErrorPayload(text);
  if (refusal && refusal.code === "rateLimited") {
    if (refusal.retryAfterSeconds !== null) {
      const minutes = Math.max(1, Math.ceil(refusal.retryAfterSeconds / 60));
      return new AuthError("rateLimited", `尝试过于频繁，请 ${minutes} 分钟后再试`);
    }
    return new AuthError("rateLimited", refusal.detail);
  }
  if (refusal) return new AuthError("unknown", refusal.detail);
  if (text.includes("邮箱或密码错误")) return new AuthError("invalidCredentials", "邮箱或密码错误");
  if (text.includes("邀请码")) {
    return new AuthError("invalidInvite", INVITE_TEXTS.find((t) => text.includes(t)) ?? INVITE_TEXTS[0]);
  }
  if (text.includes("该邮箱已注册")) return new AuthError("emailRegistered", "该邮箱已注册，请直接登录");
  if (text.includes("无法连接") || text.includes("网络")) return new AuthError("offline", OFFLINE_MESSAGE);
  if (context === "logout") return new AuthError("logoutFailed", "本地登录凭证未能完全清理，请关闭应用后重试");
  return new AuthError("unknown", context === "register" ? "注册失败，请稍后重试" : "登录失败，请稍后重试");
}
