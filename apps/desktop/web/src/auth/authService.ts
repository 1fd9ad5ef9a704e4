import { accountBridge, type AccountBridge } from "./accountBridge";
import { AuthError, errorText, OFFLINE_MESSAGE, toAuthError } from "./errors";
import { toSessionState, type SessionState } from "../session/state";

export interface AuthService {
  restore(): Promise<SessionState>;
  login(input: { email: string; password: string }): Promise<void>;
  register(input: { email: string; inviteCode: string; password: string }): Promise<void>;
  requestPasswordReset(email: string): Promise<void>;
  logout(): Promise<void>;
}

const passAuthError = (error: unknown, context: "login" | "register" | "reset") =>
  error instanceof AuthError ? error : toAuthError(error, context);

export function createAuthService(bridge: AccountBridge): AuthService {
  return {
    async restore() {
      try {
        return toSessionState(await bridge.sessionStatus());
      } catch (error) {
        const text = errorText(error);
        if (text.includes("无法连接") || text.includes("网络")) return { status: "offline", message: OFFLINE_MESSAGE };
        return { status: "error", message: "无法恢复登录状态，请重试" };
      }
    },
    async login({ email, password }) {
      let reply;
      try {
        reply = await bridge.login(email.trim(), password);
      } catch (error) {
        throw passAuthError(error, "login");
      }
      if (reply?.authenticated !== true) throw new AuthError("unknown", "登录未成功，请稍后重试");
    },
    async register({ email, inviteCode, password }) {
      let reply;
      try {
        reply = await bridge.register(email.trim(), password, inviteCode.trim().toUpperCase());
      } catch (error) {
        throw passAuthError(error, "register");
      }
      if (reply?.authenticated !== true) throw new AuthError("unknown", "注册状态未生效，请重新注册");
    },
    async requestPasswordReset(email) {
      try {
        await bridge.requestPasswordReset(email.trim());
      } catch (error) {
        throw passAuthError(error, "reset");
      }
    },
    async logout() {
      try {
        await bridge.logout();
      } catch (error) {
        throw toAuthError(error, "logout");
      }
    },
  };
}

export const authService = createAuthService(accountBridge);
