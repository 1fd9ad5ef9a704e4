import type { CreateResult, QueryResult, TopupOrder } from "./topupService";

export const QR_VALIDITY_SECONDS = 300;
export const POLL_INTERVAL_MS = 5000;
export const COUNTDOWN_STEP_MS = 1000;

export type Phase = "picking" | "creating" | "showing" | "expired" | "paid";

export interface DialogState {
  phase: Phase;
  selected: string;
  order: TopupOrder | null;
  error: string | null;
  rateLimited: boolean;
  imageFailed: boolean;
  imageReloads: number;
  remaining: number;
  querying: boolean;
  paidCredits: number | null;
  // the phase to return to when a creation fails
  before: Phase;
}

export type DialogAction =
  | { type: "select"; productId: string }
  | { type: "createStarted" }
  | { type: "createFinished"; result: CreateResult; initialRemaining: number }
  | { type: "tick" }
  | { type: "queryStarted" }
  | { type: "queryFinished"; result: QueryResult; manual: boolean }
  | { type: "imageFailed" }
  | { type: "imageReload" };

export function initialDialogState(selected: string, remaining: number): DialogState {
  return {
    phase: "picking",
    selected,
    order: null,
    error: null,
    rateLimited: false,
    imageFailed: false,
    imageReloads: 0,
    remaining,
    querying: false,
    paidCredits: null,
    before: "picking",
  };
}

export function dialogReducer(state: DialogState, action: DialogAction): DialogState {
  switch (action.type) {
    case "select":
      return { ...state, selected: action.productId };
    case "createStarted":
      return { ...state, before: state.phase, phase: "creating", error: null, rateLimited: false, imageFailed: false, imageReloads: 0 };
    case "createFinished": {
      const { result } = action;
      if (result.status === "ready") {
        const remaining = Math.max(0, action.initialRemaining);
        return { ...state, order: result.order, remaining, phase: remaining > 0 ? "showing" : "expired" };
      }
      const failed = { ...state, rateLimited: result.status === "rateLimited", error: result.message };
      if (state.order) return { ...failed, phase: state.before === "expired" ? "expired" : "showing" };
      return { ...failed, order: null, phase: "picking" };
    }
    case "tick": {
      if (state.phase !== "showing") return state;
      const remaining = Math.max(0, state.remaining - 1);
      return { ...state, remaining, phase: remaining === 0 ? "expired" : "showing" };
    }
    case "queryStarted":
      return { ...state, querying: true, error: null };
    case "queryFinished": {
      const next = action.manual ? { ...state, querying: false } : state;
      if (action.result.status === "paid") return { ...next, phase: "paid", paidCredits: action.result.credits };
      if (action.result.status === "error") return { ...next, error: action.result.message, rateLimited: false };
      return next;
    }
    case "imageFailed":
      return { ...state, imageFailed: true };
    case "imageReload":
      return { ...state, imageFailed: false, imageReloads: state.imageReloads + 1 };
  }
}

export function countdownText(seconds: number): string {
  const s = Math.max(0, Math.floor(seconds));
  return `${Math.floor(s / 60)}:${String(s % 60).padStart(2, "0")}`;
}
