import { createContext, useCallback, useContext, useEffect, useMemo, useRef, useState, type ReactNode } from "react";
import type { AuthService } from "../auth/authService";
import { RESTORE_FAILED_MESSAGE, type SessionState } from "./state";

export interface AuthContextValue {
  state: SessionState;
  login(input: { email: string; password: string }): Promise<void>;
  register(input: { email: string; inviteCode: string; password: string }): Promise<void>;
  requestPasswordReset(email: string): Promise<void>;
  logout(): Promise<void>;
  expireSession(cleanupWarning?: boolean): void;
  retryRestore(): void;
}

const AuthContext = createContext<AuthContextValue | null>(null);

export function AuthProvider({ service, children }: { service: AuthService; children: ReactNode }) {
  const [state, setState] = useState<SessionState>({ status: "restoring" });
  const [attempt, setAttempt] = useState(0);
  // Development builds run start-up effects twice; the second run reuses the pending restore.
  const holder = useRef<{ attempt: number; call: Promise<SessionState> } | null>(null);

  useEffect(() => {
    let live = true;
    if (!holder.current || holder.current.attempt !== attempt) {
      holder.current = { attempt, call: service.restore() };
    }
    holder.current.call.then(
      (next) => live && setState(next),
      () => live && setState({ status: "error", message: RESTORE_FAILED_MESSAGE }),
    );
    return () => {
      live = false;
    };
  }, [attempt, service]);

  const login = useCallback(
    async (input: { email: string; password: string }) => {
      await service.login(input);
      setState({ status: "authenticated" });
    },
    [service],
  );
  const register = useCallback(
    async (input: { email: string; inviteCode: string; password: string }) => {
      await service.register(input);
      setState({ status: "authenticated", activationHintEmail: input.email.trim() });
    },
    [service],
  );
  const requestPasswordReset = useCallback((email: string) => service.requestPasswordReset(email), [service]);
  const logout = useCallback(async () => {
    setState({ status: "anonymous" });
    await service.logout();
  }, [service]);
  const expireSession = useCallback((cleanupWarning = false) => {
    setState(cleanupWarning ? { status: "expired", cleanupWarning: true } : { status: "expired" });
  }, []);
  const retryRestore = useCallback(() => {
    holder.current = null;
    setState({ status: "restoring" });
    setAttempt((n) => n + 1);
  }, []);

  const value = useMemo(
    () => ({ state, login, register, requestPasswordReset, logout, expireSession, retryRestore }),
    [state, login, register, requestPasswordReset, logout, expireSession, retryRestore],
  );
  return <AuthContext.Provider value={value}>{children}</AuthContext.Provider>;
}

export function useAuth(): AuthContextValue {
  const value = useContext(AuthContext);
  if (!value) throw new Error("useAuth must be used inside AuthProvider");
  return value;
}
