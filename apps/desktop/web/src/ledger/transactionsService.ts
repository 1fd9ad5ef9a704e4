import { invoke } from "../bridge/invoke";

export const PAGE_SIZE = 20;
export const MAX_LIMIT = 200;

export interface LedgerRow {
  id: string;
  delta: number;
  balanceAfter: number;
  direction: "increase" | "decrease" | "unchanged";
  reasonLabel: string;
  referenceLabel: string | null;
  occurredAt: string;
}

export type LedgerResult =
  | { status: "ready"; rows: LedgerRow[]; hasMore: boolean }
  | { status: "offline"; message: string }
  | { status: "expired"; cleanupWarning: boolean }
  | { status: "error"; message: string };

export interface TransactionsService {
  load(limit: number): Promise<LedgerResult>;
}

export interface TransactionsBridge {
  load(limit: number): Promise<unknown>;
}

export const transactionsBridge: TransactionsBridge = {
  load: (limit) => invoke("credit_transactions", { limit }),
};

const REASON_LABELS: Record<string, string> = {
  hold_reserve: "任务预扣",
  settled_refund: "任务结算",
  settle_refund: "任务结算",
  direct_provider_call: "任务结算",
  direct_gateway_call: "任务结算",
  cancelled_refund: "取消后退回",
  cancel_refund: "取消后退回",
  expired_refund: "取消后退回",
  admin_grant: "系统补偿",
  appeal_refund: "系统补偿",
  payment_grant: "充值到账",
  registration_grant: "注册赠送",
};

export function reasonLabel(reason: unknown): string {
  // Own keys only: "constructor" or "toString" is no reason code.
  return typeof reason === "string" && Object.hasOwn(REASON_LABELS, reason) ? REASON_LABELS[reason] : "积分变动";
}

export function referenceLabel(type: unknown, id: unknown): string | null {
  if (typeof id !== "string" || !id) return null;
  const tail = Array.from(id).slice(-6).join("").toUpperCase();
  if (type === "order") return "订单 · " + tail;
  if (type === "task" || type === "run") return "任务 · " + tail;
  return null;
}

const timeFormat = new Intl.DateTimeFormat("zh-CN", {
  year: "numeric",
  month: "long",
  day: "numeric",
  hour: "2-digit",
  minute: "2-digit",
  hourCycle: "h23",
});

export function formatLedgerTime(createdAt: unknown): string {
  if (typeof createdAt !== "string" || !createdAt) return "时间未知";
  const date = new Date(createdAt);
  return Number.isNaN(date.getTime()) ? "时间未知" : timeFormat.format(date);
}

export function normaliseRow(raw: unknown): LedgerRow | null {
  if (!raw || typeof raw !== "object") return null;
  const row = raw as Record<string, unknown>;
  const { delta, balanceAfter } = row;
  if (!Number.isSafeInteger(delta) || !Number.isSafeInteger(balanceAfter)) return null;
  const d = delta as number;
  return {
    id: String(row.id ?? ""),
    delta: d,
    balanceAfter: balanceAfter as number,
    direction: d > 0 ? "increase" : d < 0 ? "decrease" : "unchanged",
    reasonLabel: reasonLabel(row.reason),
    referenceLabel: referenceLabel(row.referenceType, row.referenceId),
    occurredAt: formatLedgerTime(row.createdAt),
  };
}

export function clampLimit(limit: number): number {
  const whole = Math.trunc(Number(limit));
  if (!Number.isFinite(whole)) return 1;
  return Math.min(MAX_LIMIT, Math.max(1, whole));
}

export function createTransactionsService(bridge: TransactionsBridge): TransactionsService {
  return {
    async load(limit) {
      const failed = { status: "error" as const, message: "暂时无法读取积分流水，请重试" };
      const clamped = clampLimit(limit);
      let reply: Record<string, unknown>;
      try {
        reply = ((await bridge.load(clamped)) ?? {}) as Record<string, unknown>;
      } catch {
        return failed;
      }
      if (reply.state === "expired") return { status: "expired", cleanupWarning: reply.cleanupFailed === true };
      if (reply.state === "offline") return { status: "offline", message: "网络不可用，请检查连接后重试" };
      if (reply.state !== "success") return failed;
      const raw = Array.isArray(reply.transactions) ? reply.transactions : [];
      // A repeated id would show one movement twice and clash as a list key: keep the first.
      const seen = new Set<string>();
      const rows: LedgerRow[] = [];
      for (const item of raw) {
        const row = normaliseRow(item);
        if (!row || seen.has(row.id)) continue;
        seen.add(row.id);
        rows.push(row);
      }
      return { status: "ready", rows, hasMore: raw.length >= clamped };
    },
  };
}

export const transactionsService = createTransactionsService(transactionsBridge);
