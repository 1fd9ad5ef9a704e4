import { describe, expect, it } from "vitest";
import { loginNotice, returnTarget, toSessionState, activationHintText, type LoginNoticeKind, type SessionState } from "../../src/session/state";
import { NAV_ITEMS } from "../../src/app/nav";

describe("toSessionState", () => {
  it.each([
    [{ authenticated: true, reason: "authenticated", creditsStale: true }, { status: "authenticated" }],
    [{ authenticated: true }, { status: "authenticated" }],
    [{ authenticated: false }, { status: "anonymous" }],
    [{ authenticated: false, reason: "anonymous" }, { status: "anonymous" }],
    [{ authenticated: false, reason: "expired", cleanupFailed: false }, { status: "expired" }],
    [{ authenticated: false, reason: "expired", cleanupFailed: true }, { status: "expired", cleanupWarning: true }],
    [{ authenticated: true, reason: "offline" }, { status: "offline", message: "网络不可用，请检查连接后重试" }],
    [{ authenticated: true, reason: "recoveryFailed" }, { status: "error", message: "无法恢复登录状态，请重试" }],
    [{ authenticated: true, reason: "constructor" }, { status: "anonymous" }],
    [null, { status: "anonymous" }],
  ])("%j → %j", (reply, state) => {
    expect(toSessionState(reply as never)).toEqual(state);
  });
});

describe("loginNotice", () => {
  const anon: SessionState = { status: "anonymous" };
  const cases: Array<[LoginNoticeKind | undefined, SessionState, null | [string, string]]> = [
    ["signedOut", anon, ["success", "你已安全退出登录。"]],
    ["signedOut", { status: "expired", cleanupWarning: true }, ["success", "你已安全退出登录。"]],
    ["logoutFailed", anon, ["danger", "本地登录凭证未能完全清理，请关闭应用后重试。"]],
    ["expiredCleanupFailed", anon, ["danger", "登录已过期，请重新登录。本地凭证未能完全清理，请关闭应用后重试。"]],
    [undefined, { status: "expired", cleanupWarning: true }, ["danger", "登录已过期，请重新登录。本地凭证未能完全清理，请关闭应用后重试。"]],
    ["expired", anon, ["warning", "登录已过期，请重新登录"]],
    [undefined, { status: "expired" }, ["warning", "登录已过期，请重新登录"]],
    ["offline", anon, ["warning", "网络不可用，请检查连接后重试"]],
    [undefined, { status: "offline", message: "离线了" }, ["warning", "离线了"]],
    ["recoveryFailed", anon, ["danger", "无法恢复登录状态，请重试"]],
    [undefined, { status: "error", message: "坏了" }, ["danger", "坏了"]],
    ["recoveryFailed", { status: "error", message: "坏了" }, ["danger", "坏了"]],
    [undefined, anon, null],
    [undefined, { status: "authenticated" }, null],
  ];
  it.each(cases)("notice %s with %j", (notice, state, expected) => {
    const result = loginNotice(notice, state);
    expect(result && [result.tone, result.text]).toEqual(expected);
  });
});

describe("returnTarget", () => {
  it.each([
    [undefined, "/tasks"],
    [{}, "/tasks"],
    [{ from: { pathname: "//x" } }, "/tasks"],
    [{ from: { pathname: "/register" } }, "/tasks"],
    [{ from: { pathname: "/login", search: "?a=1" } }, "/tasks"],
    [{ from: { pathname: "x" } }, "/tasks"],
    [{ from: { pathname: "/account/credits", search: "", hash: "" } }, "/account/credits"],
    [{ from: { pathname: "/tasks/run-1/result", search: "?tab=script", hash: "#line-4" } }, "/tasks/run-1/result?tab=script#line-4"],
  ])("%j → %s", (state, target) => {
    expect(returnTarget(state)).toBe(target);
  });

  it("names the trimmed e-mail in the activation hint", () => {
    expect(activationHintText("  a@b.c ")).toBe("激活信已发到 a@b.c，去邮箱点信里的链接领取积分");
  });
});

describe("navigation current entries", () => {
  const current = (path: string, search = "") => NAV_ITEMS.filter((i) => i.isCurrent(path, search)).map((i) => i.label);
  it.each([
    ["/tasks", "", ["任务"]],
    ["/tasks", "?filter=needs-attention", ["操作台"]],
    ["/tasks", "?filter=other", ["任务"]],
    ["/tasks/new", "", ["新建任务"]],
    ["/tasks/abc", "", ["任务"]],
    ["/tasks/abc/result", "", ["任务"]],
    ["/tasks/abc/review", "", ["操作台"]],
    ["/account", "", ["账户"]],
    ["/account/transactions", "", ["账户"]],
    ["/login", "", []],
  ])("%s%s → %j", (path, search, labels) => {
    expect(current(path, search)).toEqual(labels);
  });
});
