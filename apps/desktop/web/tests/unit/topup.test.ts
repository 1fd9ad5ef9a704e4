import { describe, expect, it } from "vitest";
import { createTopupService, RATE_LIMIT_TEXT, type CreateResult } from "../../src/topup/topupService";
import { countdownText, dialogReducer, initialDialogState, type DialogAction, type DialogState } from "../../src/topup/dialogState";

const reply = (over: Record<string, unknown> = {}) => ({ orderId: "o-1", qrCode: "https://qr.pay.velmora.invalid/o-1.png", status: "pending", amountCny: 10, credits: 100, ...over });
const serviceOf = (create: () => Promise<unknown>, query: () => Promise<unknown> = async () => ({})) =>
  createTopupService({ createOrder: create, queryStatus: query });

describe("topup service", () => {
  it.each([
    [reply(), { status: "ready", order: { orderId: "o-1", qrCode: "https://qr.pay.velmora.invalid/o-1.png", amountCny: 10, credits: 100 } }],
    [reply({ qrCode: "   https://qr.pay.velmora.invalid/a  " }), { status: "ready", order: expect.objectContaining({ qrCode: "https://qr.pay.velmora.invalid/a" }) }],
    [reply({ qrCode: "http://qr.pay.velmora.invalid/a" }), { status: "error", message: "支付二维码无效，请重新生成" }],
    [reply({ qrCode: 7 }), { status: "error", message: "支付二维码无效，请重新生成" }],
    [reply({ orderId: "" }), { status: "error", message: "支付服务返回异常，请稍后重试" }],
    [reply({ credits: "100" }), { status: "error", message: "支付服务返回异常，请稍后重试" }],
    [reply({ amountCny: Infinity }), { status: "error", message: "支付服务返回异常，请稍后重试" }],
  ])("create reply %j", async (value, result) => {
    expect(await serviceOf(async () => value).createOrder("min10")).toEqual(result);
  });

  it.each([
    [RATE_LIMIT_TEXT, { status: "rateLimited", message: RATE_LIMIT_TEXT }],
    [` ${RATE_LIMIT_TEXT}`, { status: "error", message: ` ${RATE_LIMIT_TEXT}` }],
    [new Error(RATE_LIMIT_TEXT), { status: "rateLimited", message: RATE_LIMIT_TEXT }],
    ["暂时无法创建充值订单，请稍后重试", { status: "error", message: "暂时无法创建充值订单，请稍后重试" }],
    ["   ", { status: "error", message: "暂时无法创建充值订单，请稍后重试" }],
    [{ text: "x" }, { status: "error", message: "暂时无法创建充值订单，请稍后重试" }],
  ])("create rejected with %j", async (value, result) => {
    expect(await serviceOf(() => Promise.reject(value)).createOrder("min10")).toEqual(result);
  });

  it.each([
    [{ status: "paid", credits: 1000 }, { status: "paid", credits: 1000 }],
    [{ status: "paid" }, { status: "paid", credits: 0 }],
    [{ status: "paid", credits: "1000" }, { status: "paid", credits: 0 }],
    [{ status: "pending" }, { status: "pending" }],
    [null, { status: "pending" }],
  ])("query reply %j", async (value, result) => {
    expect(await serviceOf(async () => reply(), async () => value).queryStatus("o-1")).toEqual(result);
  });

  it("a rejected query keeps its text, else the fallback", async () => {
    expect(await serviceOf(async () => reply(), () => Promise.reject("订单不存在或已失效")).queryStatus("o")).toEqual({ status: "error", message: "订单不存在或已失效" });
    expect(await serviceOf(async () => reply(), () => Promise.reject(null)).queryStatus("o")).toEqual({ status: "error", message: "暂时无法查询支付状态，请稍后重试" });
  });
});

const order = (id: string) => ({ orderId: id, qrCode: `https://qr.pay.velmora.invalid/${id}`, amountCny: 10, credits: 100 });
const ready = (id: string): CreateResult => ({ status: "ready", order: order(id) });
const run = (state: DialogState, ...actions: DialogAction[]) => actions.reduce(dialogReducer, state);
const ticks = (n: number): DialogAction[] => Array.from({ length: n }, () => ({ type: "tick" }) as const);
const start = initialDialogState("min10", 300);
const showing = run(start, { type: "createStarted" }, { type: "createFinished", result: ready("a"), initialRemaining: 300 });

describe("top-up dialog state", () => {
  it("counts down from 5:00 and expires at 0, never below", () => {
    expect(countdownText(showing.remaining)).toBe("5:00");
    const later = run(showing, ...ticks(235));
    expect(countdownText(later.remaining)).toBe("1:05");
    const expired = run(later, ...ticks(65));
    expect([expired.phase, expired.remaining]).toEqual(["expired", 0]);
    expect(run(expired, ...ticks(3)).remaining).toBe(0);
    expect(countdownText(-4)).toBe("0:00");
  });

  it("pauses the count while creating and resets it for a new order", () => {
    const at = run(showing, ...ticks(10), { type: "createStarted" }, ...ticks(20));
    expect([at.phase, at.remaining]).toEqual(["creating", 290]);
    const failed = run(at, { type: "createFinished", result: { status: "error", message: "坏了" }, initialRemaining: 300 });
    expect([failed.phase, failed.remaining, failed.order?.orderId, failed.error]).toEqual(["showing", 290, "a", "坏了"]);
    const renewed = run(at, { type: "createFinished", result: ready("b"), initialRemaining: 300 });
    expect([renewed.phase, renewed.remaining, renewed.order?.orderId]).toEqual(["showing", 300, "b"]);
  });

  it("a failed regeneration from expired keeps the expired view and the old order", () => {
    const expired = run(showing, ...ticks(300));
    const after = run(expired, { type: "createStarted" }, { type: "createFinished", result: { status: "rateLimited", message: RATE_LIMIT_TEXT }, initialRemaining: 300 });
    expect([after.phase, after.order?.orderId, after.rateLimited, after.error]).toEqual(["expired", "a", true, RATE_LIMIT_TEXT]);
  });

  it("a failed first creation returns to picking without an order", () => {
    const after = run(start, { type: "createStarted" }, { type: "createFinished", result: { status: "error", message: "支付二维码无效，请重新生成" }, initialRemaining: 300 });
    expect([after.phase, after.order, after.rateLimited]).toEqual(["picking", null, false]);
  });

  it("paid without credits records 0; pending keeps an earlier message; a new creation clears it", () => {
    const errored = run(showing, { type: "queryFinished", result: { status: "error", message: "查询失败" }, manual: false });
    const pending = run(errored, { type: "queryFinished", result: { status: "pending" }, manual: false });
    expect(pending.error).toBe("查询失败");
    expect(run(pending, { type: "createStarted" }).error).toBeNull();
    const paid = run(pending, { type: "queryFinished", result: { status: "paid", credits: 0 }, manual: false });
    expect([paid.phase, paid.paidCredits]).toEqual(["paid", 0]);
  });

  it("an expired order can still be found paid", () => {
    const expired = run(showing, ...ticks(300));
    const paid = run(expired, { type: "queryStarted" }, { type: "queryFinished", result: { status: "paid", credits: 100 }, manual: true });
    expect([paid.phase, paid.querying, paid.paidCredits]).toEqual(["paid", false, 100]);
  });
});
