import { accountBridge, type AccountBridge, type SessionStatus } from "../auth/accountBridge";
import { statusReason } from "../session/state";

export interface AccountRecord {
  email: string | null;
  invitationUser: boolean | null;
  sessionLabel: "已登录";
  availableCredits: number | null;
  activationRequired: boolean;
}

export type AccountState =
  | { state: "ready"; account: AccountRecord }
  | { state: "offline"; account: AccountRecord }
  | { state: "expired"; cleanupWarning: boolean }
  | { state: "error"; message: string };

export type BalanceState =
  | { state: "ready"; available: number; held: number | null; pendingHolds: number | null }
  | { state: "offline"; cachedAvailable: number | null }
  | { state: "expired"; cleanupWarning: boolean }
  | { state: "error"; message: string };

export interface AccountService {
  load(): Promise<AccountState>;
  resendActivation(): Promise<{ sent: boolean }>;
  canResend: boolean;
}

export interface CreditsService {
  loadBalance(): Promise<BalanceState>;
}

const isCount = (v: unknown): v is number => typeof v === "number" && Number.isSafeInteger(v) && v >= 0;

function accountRecord(reply: SessionStatus, showBalance: boolean): AccountRecord {
  const email = typeof reply.email === "string" && reply.email.trim() ? reply.email.trim() : null;
  return {
    email,
    invitationUser: typeof reply.invitationUser === "boolean" ? reply.invitationUser : null,
    sessionLabel: "已登录",
    availableCredits: showBalance && isCount(reply.credits) ? reply.credits : null,
    activationRequired: reply.activationRequired === true,
  };
}

const expiredOf = (reply: SessionStatus) => ({ state: "expired" as const, cleanupWarning: reply.cleanupFailed === true });

export function createAccountService(bridge: AccountBridge): AccountService {
  return {
    canResend: typeof bridge.resendActivation === "function",
    async load() {
      const failed = { state: "error" as const, message: "暂时无法读取账户信息，请重试" };
      let reply: SessionStatus;
      try {
        reply = await bridge.sessionStatus();
      } catch {
        return failed;
      }
      if (!reply || typeof reply !== "object") return failed;
      const reason = statusReason(reply);
      if (reason === "expired" || reply.authenticated !== true) return expiredOf(reply);
      if (reason === "offline") return { state: "offline", account: accountRecord(reply, false) };
      if (reason === "recoveryFailed") return failed;
      return { state: "ready", account: accountRecord(reply, reply.creditsStale !== true) };
    },
    async resendActivation() {
      if (typeof bridge.resendActivation !== "function") throw new Error("暂时无法重新发送激活信，请稍后重试");
      const reply = await bridge.resendActivation();
      return { sent: reply?.activationEmailSent === true };
    },
  };
}

export function createCreditsService(bridge: AccountBridge): CreditsService {
  return {
    async loadBalance() {
      const failed = { state: "error" as const, message: "暂时无法读取积分，请重试" };
      let reply: SessionStatus;
      try {
        reply = await bridge.sessionStatus();
      } catch {
        return failed;
      }
      if (!reply || typeof reply !== "object") return failed;
      const reason = statusReason(reply);
      if (reason === "expired" || reply.authenticated !== true) return expiredOf(reply);
      if (reason === "offline") {
        return { state: "offline", cachedAvailable: Number.isSafeInteger(reply.credits) ? (reply.credits as number) : null };
      }
      if (reason === "recoveryFailed" || reply.creditsStale === true || !isCount(reply.credits)) return failed;
      const held = reply.heldCredits ?? null;
      const pendingHolds = reply.pendingHolds ?? null;
      if ((held !== null && !isCount(held)) || (pendingHolds !== null && !isCount(pendingHolds))) {
        return { state: "error", message: "积分数据异常，请稍后重试" };
      }
      return { state: "ready", available: reply.credits, held, pendingHolds };
    },
  };
}

export const accountService = createAccountService(accountBridge);
export const creditsService = createCreditsService(accountBridge);
