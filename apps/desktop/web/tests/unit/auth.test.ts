import { describe, expect, it } from "vitest";
import { AuthError, parseAuthErrorPayload, toAuthError, type AuthContext } from "../../src/auth/errors";
import { createAuthService } from "../../src/auth/authService";
import type { AccountBridge, SessionStatus } from "../../src/auth/accountBridge";

const refusal = (code: string, detail: string, retryAfterSeconds: unknown = null) =>
  JSON.stringify({ code, detail, retryAfterSeconds });

describe("toAuthError", () => {
  const cases: Array<[unknown, AuthContext, string, string]> = [
    [refusal("rateLimited", "尝试过于频繁，请稍后再试", 0), "login", "rateLimited", "尝试过于频繁，请 1 分钟后再试"],
    [refusal("rateLimited", "尝试过于频繁，请稍后再试", 61), "login", "rateLimited", "尝试过于频繁，请 2 分钟后再试"],
    [refusal("rateLimited", "尝试过于频繁，请稍后再试", 120), "register", "rateLimited", "尝试过于频繁，请 2 分钟后再试"],
    [refusal("rateLimited", "慢一点", -5), "login", "rateLimited", "慢一点"],
    [refusal("rateLimited", "慢一点", "60"), "login", "rateLimited", "慢一点"],
    [refusal("rateLimited", "慢一点"), "login", "rateLimited", "慢一点"],
    [refusal("serverError", "登录失败，请稍后重试"), "login", "unknown", "登录失败，请稍后重试"],
    [refusal("serverError", "   "), "login", "unknown", "登录失败，请稍后重试"],
    [refusal("serverError", "   "), "register", "unknown", "注册失败，请稍后重试"],
    ["邮箱或密码错误", "login", "invalidCredentials", "邮箱或密码错误"],
    [new Error(" 邮箱或密码错误 "), "login", "invalidCredentials", "邮箱或密码错误"],
    ["邀请码无效、缺失或已用完", "register", "invalidInvite", "邀请码无效、缺失或已用完"],
    ["缺少邀请码", "register", "invalidInvite", "缺少邀请码"],
    ["邀请码已过期", "register", "invalidInvite", "邀请码已过期"],
    ["这个邀请码不行", "register", "invalidInvite", "邀请码无效、缺失或已用完"],
    ["该邮箱已注册，请直接登录", "register", "emailRegistered", "该邮箱已注册，请直接登录"],
    ["无法连接登录服务，请检查网络", "login", "offline", "网络不可用，请检查连接后重试"],
    ["无法连接注册服务，请检查网络", "register", "offline", "网络不可用，请检查连接后重试"],
    ["无法连接登录服务，请检查网络", "logout", "offline", "网络不可用，请检查连接后重试"],
    ["无法连接登录服务，请检查网络", "reset", "unknown", "发送失败，请稍后重试"],
    ["请输入邮箱", "reset", "unknown", "请输入邮箱"],
    [refusal("rateLimited", "太快", 60), "reset", "unknown", "发送失败，请稍后重试"],
    ["无法清理本地登录状态，请检查用户目录权限", "logout", "logoutFailed", "本地登录凭证未能完全清理，请关闭应用后重试"],
    ["无法清理本地登录状态，请检查用户目录权限", "login", "unknown", "登录失败，请稍后重试"],
    ["{not json 邮箱或密码错误}", "login", "invalidCredentials", "邮箱或密码错误"],
    ["{oops}", "register", "unknown", "注册失败，请稍后重试"],
    [{ message: "邮箱或密码错误" }, "login", "unknown", "登录失败，请稍后重试"],
    [undefined, "login", "unknown", "登录失败，请稍后重试"],
  ];
  it.each(cases)("%j in %s → %s %s", (value, context, code, message) => {
    const error = toAuthError(value, context);
    expect(error).toBeInstanceOf(AuthError);
    expect(error.name).toBe("AuthError");
    expect(error.code).toBe(code);
    expect(error.message).toBe(message);
  });

  it("cuts a long refusal detail to its first 200 characters", () => {
    const detail = "字".repeat(201);
    expect(parseAuthErrorPayload(refusal("serverError", detail))?.detail).toBe("字".repeat(200));
    expect(toAuthError(refusal("serverError", detail), "login").message).toHaveLength(200);
  });

  it("reads only an object as a refusal record", () => {
    expect(parseAuthErrorPayload("[1]")).toBeNull();
    expect(parseAuthErrorPayload('{"code":"x"}')).toBeNull();
    expect(parseAuthErrorPayload(' {"code":"x","detail":"y"}')).toBeNull();
  });
});

function bridge(overrides: Partial<AccountBridge>): AccountBridge & { calls: unknown[][] } {
  const calls: unknown[][] = [];
  const rec =
    (name: string, fn?: (...a: never[]) => Promise<unknown>) =>
    (...args: unknown[]) => {
      calls.push([name, ...args]);
      return fn ? (fn as (...a: unknown[]) => Promise<unknown>)(...args) : Promise.resolve({ authenticated: true } as SessionStatus);
    };
  return {
    calls,
    sessionStatus: rec("sessionStatus", overrides.sessionStatus) as AccountBridge["sessionStatus"],
    login: rec("login", overrides.login) as AccountBridge["login"],
    register: rec("register", overrides.register) as AccountBridge["register"],
    logout: rec("logout", overrides.logout) as AccountBridge["logout"],
    requestPasswordReset: rec("requestPasswordReset", overrides.requestPasswordReset) as AccountBridge["requestPasswordReset"],
  };
}

describe("authService", () => {
  it("trims the e-mail, keeps the password and upper-cases the invite code", async () => {
    const b = bridge({});
    const service = createAuthService(b);
    await service.login({ email: "  a@b.c ", password: " pw " });
    await service.register({ email: " a@b.c", password: "pw", inviteCode: " abc1 " });
    await service.requestPasswordReset("  r@b.c  ");
    expect(b.calls).toEqual([
      ["login", "a@b.c", " pw "],
      ["register", "a@b.c", "pw", "ABC1"],
      ["requestPasswordReset", "r@b.c"],
    ]);
  });

  it("refuses a sign-in reply that is not signed in", async () => {
    const service = createAuthService(bridge({ login: async () => ({ authenticated: false }) as SessionStatus, register: async () => ({}) as SessionStatus }));
    await expect(service.login({ email: "a", password: "b" })).rejects.toMatchObject({ code: "unknown", message: "登录未成功，请稍后重试" });
    await expect(service.register({ email: "a", password: "b", inviteCode: "" })).rejects.toMatchObject({ code: "unknown", message: "注册状态未生效，请重新注册" });
  });

  it("passes an AuthError through and translates any other rejection", async () => {
    const own = new AuthError("rateLimited", "x");
    const service = createAuthService(bridge({ login: async () => Promise.reject(own), logout: async () => Promise.reject("boom") }));
    await expect(service.login({ email: "a", password: "b" })).rejects.toBe(own);
    await expect(service.logout()).rejects.toMatchObject({ code: "logoutFailed" });
  });

  it.each([
    ["无法连接登录服务，请检查网络", { status: "offline", message: "网络不可用，请检查连接后重试" }],
    ["something else", { status: "error", message: "无法恢复登录状态，请重试" }],
  ])("restore rejected with %s", async (text, state) => {
    const service = createAuthService(bridge({ sessionStatus: async () => Promise.reject(text) }));
    expect(await service.restore()).toEqual(state);
  });
});
