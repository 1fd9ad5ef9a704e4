import { invoke } from "../bridge/invoke";

export const PAID_STATUS = "paid";
export const RATE_LIMIT_TEXT = "支付二维码生成过于频繁，请稍后再试";

export interface TopupOrder {
  orderId: string;
  qrCode: string;
  amountCny: number;
  credits: number;
}

export type CreateResult = { status: "ready"; order: TopupOrder } | { status: "rateLimited"; message: string } | { status: "error"; message: string };
export type QueryResult = { status: "paid"; credits: number } | { status: "pending" } | { status: "error"; message: string };

export interface TopupService {
  createOrder(productId: string): Promise<CreateResult>;
  queryStatus(orderId: string): Promise<QueryResult>;
}

export interface TopupBridge {
  createOrder(productId: string): Promise<unknown>;
  queryStatus(orderId: string): Promise<unknown>;
}

export const topupBridge: TopupBridge = {
  createOrder: (productId) => invoke("create_topup_order", { productId }),
  queryStatus: (orderId) => invoke("query_topup_status", { orderId }),
};

function failureText(value: unknown, fallback: string): string {
  if (typeof value === "string" && value.trim()) return value;
  if (value instanceof Error && typeof value.message === "string" && value.message.trim()) return value.message;
  return fallback;
}

const finite = (v: unknown): v is number => typeof v === "number" && Number.isFinite(v);

export function createTopupService(bridge: TopupBridge): TopupService {
  return {
    async createOrder(productId) {
      let reply: Record<string, unknown>;
      try {
        reply = ((await bridge.createOrder(productId)) ?? {}) as Record<string, unknown>;
      } catch (error) {
        const message = failureText(error, "暂时无法创建充值订单，请稍后重试");
        return message === RATE_LIMIT_TEXT ? { status: "rateLimited", message } : { status: "error", message };
      }
      const qrCode = typeof reply.qrCode === "string" ? reply.qrCode.trim() : "";
      if (!qrCode.startsWith("https://")) return { status: "error", message: "支付二维码无效，请重新生成" };
      if (typeof reply.orderId !== "string" || !reply.orderId || !finite(reply.amountCny) || !finite(reply.credits)) {
        return { status: "error", message: "支付服务返回异常，请稍后重试" };
      }
      return { status: "ready", order: { orderId: reply.orderId, qrCode, amountCny: reply.amountCny, credits: reply.credits } };
    },
    async queryStatus(orderId) {
      try {
        const reply = (await bridge.queryStatus(orderId)) as Record<string, unknown> | null;
        if (reply && reply.status === PAID_STATUS) return { status: "paid", credits: finite(reply.credits) ? reply.credits : 0 };
        return { status: "pending" };
      } catch (error) {
        return { status: "error", message: failureText(error, "暂时无法查询支付状态，请稍后重试") };
      }
    },
  };
}

export const topupService = createTopupService(topupBridge);

export interface TopupProduct {
  id: string;
  name: string;
  cny: number;
  credits: number;
  description: string;
}

export const TOPUP_PRODUCTS: readonly TopupProduct[] = [
  { id: "min10", name: "充值 ¥10", cny: 10, credits: 100, description: "约 10 分钟视频处理" },
  { id: "min100", name: "充值 ¥100", cny: 100, credits: 1000, description: "约 100 分钟视频处理" },
  { id: "min300", name: "充值 ¥300", cny: 300, credits: 3000, description: "约 300 分钟视频处理" },
];
