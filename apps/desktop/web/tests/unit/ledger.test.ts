import { describe, expect, it } from "vitest";
import { createTransactionsService, formatLedgerTime, reasonLabel, referenceLabel } from "../../src/ledger/transactionsService";

const row = (i: number, over: Record<string, unknown> = {}) => ({
  id: `row-${i}`,
  delta: 10,
  balanceAfter: 100,
  reason: "payment_grant",
  referenceType: null,
  referenceId: null,
  createdAt: "2025-03-05T06:07:00Z",
  ...over,
});

function service(reply: unknown) {
  const limits: number[] = [];
  const s = createTransactionsService({
    load: (limit) => {
      limits.push(limit);
      return reply instanceof Error ? Promise.reject(reply) : Promise.resolve(typeof reply === "function" ? reply(limit) : reply);
    },
  });
  return { s, limits };
}

describe("ledger service", () => {
  it.each([
    [20, 20, true],
    [19, 20, false],
    [200, 250, true],
  ])("%s rows for limit %s → hasMore %s", async (count, limit, hasMore) => {
    const { s, limits } = service((l: number) => ({ state: "success", cleanupFailed: false, transactions: Array.from({ length: Math.min(count, l) }, (_, i) => row(i)) }));
    const result = await s.load(limit);
    expect(result).toMatchObject({ status: "ready", hasMore });
    expect(limits).toEqual([Math.min(limit, 200)]);
  });

  it.each([
    [0, 1],
    [-4, 1],
    [20.9, 20],
    [250, 200],
  ])("clamps limit %s to %s", async (limit, sent) => {
    const { s, limits } = service({ state: "success", transactions: [] });
    await s.load(limit);
    expect(limits).toEqual([sent]);
  });

  it.each([
    [{ state: "expired", cleanupFailed: true }, { status: "expired", cleanupWarning: true }],
    [{ state: "offline" }, { status: "offline", message: "网络不可用，请检查连接后重试" }],
    [{ state: "failed" }, { status: "error", message: "暂时无法读取积分流水，请重试" }],
    [new Error("x"), { status: "error", message: "暂时无法读取积分流水，请重试" }],
  ])("%j → %j", async (reply, result) => {
    expect(await service(reply).s.load(20)).toEqual(result);
  });

  it("drops bad rows silently and shows a repeated id once", async () => {
    const { s } = service({
      state: "success",
      transactions: [row(1), row(2, { delta: 1.5 }), row(3, { balanceAfter: "9" }), row(1, { delta: 99 }), row(4, { delta: 0 }), row(5, { delta: -30 })],
    });
    const result = await s.load(20);
    if (result.status !== "ready") throw new Error("not ready");
    expect(result.rows.map((r) => [r.id, r.delta, r.direction])).toEqual([
      ["row-1", 10, "increase"],
      ["row-4", 0, "unchanged"],
      ["row-5", -30, "decrease"],
    ]);
  });
});

describe("ledger labels and time", () => {
  it.each([
    ["settle_refund", "任务结算"],
    ["hold_reserve", "任务预扣"],
    ["registration_grant", "注册赠送"],
    ["cancel_refund", "取消后退回"],
    ["something_new", "积分变动"],
    ["constructor", "积分变动"],
    ["__proto__", "积分变动"],
    [null, "积分变动"],
  ])("reason %s → %s", (reason, label) => expect(reasonLabel(reason)).toBe(label));

  it.each([
    ["run", "abcdef123456", "任务 · 123456"],
    ["task", "run-9f3a2b", "任务 · 9F3A2B"],
    ["order", "ord_77abcdef", "订单 · ABCDEF"],
    ["task", "ab1", "任务 · AB1"],
    ["refund", "abcdef123456", null],
    ["order", "", null],
    ["order", null, null],
  ])("reference %s %s → %s", (type, id, label) => expect(referenceLabel(type, id)).toBe(label));

  it.each([
    ["2025-03-05T06:07:00Z", "2025年3月5日 14:07"],
    ["2025-03-05T16:00:00Z", "2025年3月6日 00:00"],
    ["2025-12-31T15:59:00+00:00", "2025年12月31日 23:59"],
    ["not a date", "时间未知"],
    ["", "时间未知"],
    [null, "时间未知"],
  ])("time %s → %s", (createdAt, text) => expect(formatLedgerTime(createdAt)).toBe(text));
});
