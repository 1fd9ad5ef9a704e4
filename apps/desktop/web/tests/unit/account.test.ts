import { describe, expect, it } from "vitest";
import { formatCredits } from "../../src/account/format";
import { createAccountService, createCreditsService } from "../../src/account/services";
import type { AccountBridge, SessionStatus } from "../../src/auth/accountBridge";

describe("formatCredits", () => {
  it.each([
    [0, "0"],
    [12345, "12,345"],
    [-1234, "-1,234"],
    [Number.MAX_SAFE_INTEGER, "9,007,199,254,740,991"],
    [Number.MAX_SAFE_INTEGER + 1, "—"],
    [1.5, "—"],
    [NaN, "—"],
    ["1000", "—"],
    [null, "—"],
  ])("%s → %s", (value, text) => expect(formatCredits(value)).toBe(text));
});

const status = (over: Partial<SessionStatus>): SessionStatus => ({
  authenticated: true,
  credits: 1000,
  heldCredits: null,
  pendingHolds: null,
  creditsStale: false,
  cleanupFailed: false,
  email: "a@b.c",
  invitationUser: null,
  reason: "authenticated",
  ...over,
});

const REJECT = "reject" as const;
const over = (reply: SessionStatus | typeof REJECT): AccountBridge => ({
  sessionStatus: () => (reply === REJECT ? Promise.reject("x") : Promise.resolve(reply)),
  login: () => Promise.reject("unused"),
  register: () => Promise.reject("unused"),
  logout: () => Promise.reject("unused"),
  requestPasswordReset: () => Promise.reject("unused"),
});

describe("account and balance loads", () => {
  const cases: Array<[string, SessionStatus | typeof REJECT, unknown, unknown]> = [
    ["anonymous", status({ authenticated: false, reason: "anonymous", credits: null }), { state: "expired", cleanupWarning: false }, { state: "expired", cleanupWarning: false }],
    ["expired, cleanup failed", status({ authenticated: false, reason: "expired", cleanupFailed: true }), { state: "expired", cleanupWarning: true }, { state: "expired", cleanupWarning: true }],
    [
      "fresh 0",
      status({ credits: 0 }),
      { state: "ready", account: { email: "a@b.c", invitationUser: null, sessionLabel: "已登录", availableCredits: 0, activationRequired: false } },
      { state: "ready", available: 0, held: null, pendingHolds: null },
    ],
    [
      "stale",
      status({ creditsStale: true }),
      { state: "ready", account: { email: "a@b.c", invitationUser: null, sessionLabel: "已登录", availableCredits: null, activationRequired: false } },
      { state: "error", message: "暂时无法读取积分，请重试" },
    ],
    [
      "held null with pending 2",
      status({ heldCredits: null, pendingHolds: 2, email: "   ", invitationUser: true, activationRequired: true }),
      { state: "ready", account: { email: null, invitationUser: true, sessionLabel: "已登录", availableCredits: 1000, activationRequired: true } },
      { state: "ready", available: 1000, held: null, pendingHolds: 2 },
    ],
    ["held -1", status({ heldCredits: -1 }), expect.objectContaining({ state: "ready" }), { state: "error", message: "积分数据异常，请稍后重试" }],
    ["pending 1.5", status({ heldCredits: 10, pendingHolds: 1.5 }), expect.objectContaining({ state: "ready" }), { state: "error", message: "积分数据异常，请稍后重试" }],
    ["negative balance", status({ credits: -3 }), expect.objectContaining({ state: "ready" }), { state: "error", message: "暂时无法读取积分，请重试" }],
    [
      "offline 1234",
      status({ reason: "offline", creditsStale: true, credits: 1234 }),
      { state: "offline", account: { email: "a@b.c", invitationUser: null, sessionLabel: "已登录", availableCredits: null, activationRequired: false } },
      { state: "offline", cachedAvailable: 1234 },
    ],
    ["offline negative", status({ reason: "offline", credits: -5 }), expect.objectContaining({ state: "offline" }), { state: "offline", cachedAvailable: -5 }],
    ["recoveryFailed", status({ reason: "recoveryFailed" }), { state: "error", message: "暂时无法读取账户信息，请重试" }, { state: "error", message: "暂时无法读取积分，请重试" }],
    ["rejected", REJECT, { state: "error", message: "暂时无法读取账户信息，请重试" }, { state: "error", message: "暂时无法读取积分，请重试" }],
  ];
  it.each(cases)("%s", async (_name, reply, account, balance) => {
    expect(await createAccountService(over(reply)).load()).toEqual(account);
    expect(await createCreditsService(over(reply)).loadBalance()).toEqual(balance);
  });

  it("offline 1234 reads 1,234 in the cached-balance text", () => {
    expect(formatCredits(1234)).toBe("1,234");
  });

  it("refuses a resend without the transport's operation", async () => {
    const service = createAccountService(over(status({})));
    expect(service.canResend).toBe(false);
    await expect(service.resendActivation()).rejects.toMatchObject({ message: "暂时无法重新发送激活信，请稍后重试" });
  });
});
