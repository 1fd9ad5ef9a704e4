import { invoke } from "../bridge/invoke";

export interface SessionStatus {
  authenticated: boolean;
  credits: number | null;
  heldCredits: number | null;
  pendingHolds: number | null;
  creditsStale: boolean;
  cleanupFailed: boolean;
  email: string | null;
  invitationUser: boolean | null;
  activationRequired?: boolean;
  reason?: "authenticated" | "anonymous" | "expired" | "offline" | "recoveryFailed" | string;
}

export interface ActivationReply {
  activationEmailSent: boolean;
  message: string;
}

export interface AccountBridge {
  sessionStatus(): Promise<SessionStatus>;
  login(email: string, password: string): Promise<SessionStatus>;
  register(email: string, password: string, inviteCode: string): Promise<SessionStatus>;
  logout(): Promise<SessionStatus>;
  requestPasswordReset(email: string): Promise<unknown>;
  resendActivation?(): Promise<ActivationReply>;
}

export const accountBridge: AccountBridge = {
  sessionStatus: () => invoke("session_status"),
  login: (email, password) => invoke("login", { email, password }),
  register: (email, password, inviteCode) => invoke("register", { email, password, inviteCode }),
  logout: () => invoke("logout"),
  requestPasswordReset: (email) => invoke("request_password_reset", { email }),
  resendActivation: () => invoke("resend_activation"),
};
