import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { anonymous, NARROW, openApp, overflowsSideways, signedIn, startHarness, WIDE, type Harness } from "./harness";

let h: Harness;
beforeAll(async () => {
  h = await startHarness();
});
afterAll(async () => {
  await h?.close();
});

describe.each([
  ["wide", WIDE],
  ["narrow", NARROW],
])("sign-in at %s", (name, viewport) => {
  it("restore without a session shows the login page without a notice", async () => {
    const app = await openApp(h, { session_status: { value: anonymous } }, { viewport });
    const { page } = app;
    await page.getByRole("heading", { name: "登录" }).waitFor();
    expect(page.url()).toBe(h.url + "/login");
    expect(await page.locator(".alert").count()).toBe(0);
    expect(await page.locator(".wordmark-version").textContent()).toBe("v0.4.26");
    expect(await overflowsSideways(page)).toBe(false);
    await app.shot(`login`);
    expect(app.policyErrors).toEqual([]);
    expect(await app.calls("session_status")).toHaveLength(1);
    await app.done();
  });

  it("offline restore warns, and 重试恢复 shows the restoring screen and asks again", async () => {
    const app = await openApp(h, {
      session_status: [{ value: signedIn({ reason: "offline", creditsStale: true }) }, { hold: true }],
    }, { viewport });
    const { page } = app;
    const alert = page.getByRole("alert");
    await alert.getByText("网络不可用，请检查连接后重试").waitFor();
    await app.shot("login-offline");
    await page.getByRole("button", { name: "重试恢复" }).click();
    await page.getByRole("heading", { name: "正在恢复登录状态" }).waitFor();
    await app.shot("restoring");
    expect(await app.calls("session_status")).toHaveLength(2);
    await app.release("session_status", { value: signedIn() });
    await page.getByRole("heading", { name: "任务", exact: true }).waitFor();
    expect(page.url()).toBe(h.url + "/tasks");
    await app.done();
  });

  it("an expired session whose clearing failed shows the danger text", async () => {
    const app = await openApp(h, { session_status: { value: { ...anonymous, reason: "expired", cleanupFailed: true } } }, { viewport, path: "/account" });
    await app.page.getByText("登录已过期，请重新登录。本地凭证未能完全清理，请关闭应用后重试。").waitFor();
    expect(await app.page.locator(".alert-danger").count()).toBe(1);
    await app.done();
  });
});

describe("login form", () => {
  it("a wrong password empties the password, marks both fields and keeps the e-mail", async () => {
    const app = await openApp(h, { session_status: { value: anonymous }, login: { error: "邮箱或密码错误" } });
    const { page } = app;
    await page.getByLabel("邮箱").fill("a@b.c");
    await page.getByLabel("密码", { exact: true }).fill("wrong");
    await page.getByRole("button", { name: "登录", exact: true }).click();
    await page.locator("#login-error").getByText("邮箱或密码错误").waitFor();
    expect(await page.getByLabel("邮箱").inputValue()).toBe("a@b.c");
    expect(await page.getByLabel("密码", { exact: true }).inputValue()).toBe("");
    expect(await page.getByLabel("邮箱").getAttribute("aria-invalid")).toBe("true");
    expect(await page.getByLabel("密码", { exact: true }).getAttribute("aria-invalid")).toBe("true");
    expect(await page.getByLabel("密码", { exact: true }).getAttribute("aria-describedby")).toBe("login-error");
    await app.shot("login-wrong-password");
    expect(await app.calls("login")).toEqual([{ cmd: "login", args: { email: "a@b.c", password: "wrong" } }]);
    await app.done();
  });

  it("two quick presses send one login", async () => {
    const app = await openApp(h, { session_status: { value: anonymous }, login: { hold: true } });
    const { page } = app;
    await page.getByLabel("邮箱").fill("a@b.c");
    await page.getByLabel("密码", { exact: true }).fill("pw");
    await page.evaluate(() => {
      const form = document.querySelector<HTMLFormElement>("form[aria-label='登录 Velmora']")!;
      form.requestSubmit();
      form.requestSubmit();
    });
    await page.getByRole("button", { name: "正在登录" }).waitFor();
    expect(await app.calls("login")).toHaveLength(1);
    await app.release("login", { value: signedIn() });
    await page.getByRole("heading", { name: "任务", exact: true }).waitFor();
    expect(await app.calls("login")).toHaveLength(1);
    await app.done();
  });

  it.each([
    ["", "pw"],
    ["not-an-address", "pw"],
    ["a@b.c", ""],
  ])("e-mail %j and password %j are stopped by the browser", async (email, password) => {
    const app = await openApp(h, { session_status: { value: anonymous } });
    const { page } = app;
    await page.getByLabel("邮箱").fill(email);
    await page.getByLabel("密码", { exact: true }).fill(password);
    await page.getByRole("button", { name: "登录", exact: true }).click();
    expect(await page.evaluate(() => document.querySelector<HTMLFormElement>("form[aria-label='登录 Velmora']")!.checkValidity())).toBe(false);
    expect(await app.calls("login")).toEqual([]);
    await app.done();
  });

  it("the reset panel checks its own input and never holds back the login", async () => {
    const app = await openApp(h, { session_status: { value: anonymous }, request_password_reset: { value: null }, login: { value: signedIn() } });
    const { page } = app;
    await page.getByRole("button", { name: "忘记密码？" }).click();
    await page.getByLabel("注册邮箱").fill("   ");
    await page.getByRole("button", { name: "发送" }).click();
    await page.getByRole("alert").getByText("请输入邮箱").waitFor();
    await page.getByLabel("注册邮箱").fill("   ");
    await page.getByLabel("注册邮箱").press("Enter");
    expect(await app.calls("request_password_reset")).toEqual([]);
    await app.shot("login-reset-empty");
    await page.getByLabel("注册邮箱").fill(" r@b.c ");
    await page.getByLabel("注册邮箱").press("Enter");
    await page.getByText("如果这个邮箱注册过，找回信已发出，请查收").waitFor();
    expect(await app.calls("request_password_reset")).toEqual([{ cmd: "request_password_reset", args: { email: "r@b.c" } }]);
    await page.getByLabel("注册邮箱").fill("");
    await page.getByLabel("邮箱", { exact: true }).fill("a@b.c");
    await page.getByLabel("密码", { exact: true }).fill("pw");
    await page.getByRole("button", { name: "登录", exact: true }).click();
    await page.getByRole("heading", { name: "任务", exact: true }).waitFor();
    expect(await app.calls("login")).toHaveLength(1);
    await app.done();
  });
});

describe("registration", () => {
  it("an e-mail with an account marks only the e-mail", async () => {
    const app = await openApp(h, { session_status: { value: anonymous }, register: { error: "该邮箱已注册，请直接登录" } }, { path: "/register" });
    const { page } = app;
    await page.getByLabel("邮箱").fill("a@b.c");
    await page.getByLabel("密码", { exact: true }).fill("pw");
    await page.getByRole("button", { name: "注册并进入" }).click();
    await page.locator("#register-error").getByText("该邮箱已注册，请直接登录").waitFor();
    expect(await page.getByLabel("邮箱").getAttribute("aria-invalid")).toBe("true");
    expect(await page.getByLabel("密码", { exact: true }).getAttribute("aria-invalid")).toBeNull();
    expect(await page.getByLabel("密码", { exact: true }).inputValue()).toBe("pw");
    await app.shot("register-email-taken");
    await app.done();
  });

  it("sends an empty invite code and lands on /tasks with the activation hint", async () => {
    const app = await openApp(h, { session_status: { value: anonymous }, register: { value: signedIn({ activationRequired: true }) } }, { path: "/register" });
    const { page } = app;
    await page.getByLabel("邮箱").fill("  new@b.c ");
    await page.getByLabel("密码", { exact: true }).fill("pw");
    await page.getByRole("button", { name: "注册并进入" }).click();
    await page.getByTestId("activation-hint").waitFor();
    expect(await page.getByTestId("activation-hint").textContent()).toBe("激活信已发到 new@b.c，去邮箱点信里的链接领取积分");
    expect(page.url()).toBe(h.url + "/tasks");
    expect(await app.calls("register")).toEqual([{ cmd: "register", args: { email: "new@b.c", password: "pw", inviteCode: "" } }]);
    await app.shot("tasks-activation-hint");
    await app.done();
  });
});

describe("frame", () => {
  it("/ goes to /tasks without a history entry", async () => {
    const app = await openApp(h, { session_status: { value: signedIn() } }, { path: "/account" });
    const { page } = app;
    await page.getByRole("heading", { name: "账户", exact: true }).waitFor();
    await page.evaluate(() => {
      history.pushState({}, "", "/");
      dispatchEvent(new PopStateEvent("popstate"));
    });
    await page.waitForURL(h.url + "/tasks");
    await page.goBack();
    await page.waitForURL(h.url + "/account");
    await app.done();
  });

  it("/account/credits signed out → login → back to /account/credits", async () => {
    const app = await openApp(h, { session_status: [{ value: anonymous }, { value: signedIn() }], login: { value: signedIn() } }, { path: "/account/credits" });
    const { page } = app;
    await page.getByRole("heading", { name: "登录" }).waitFor();
    expect(page.url()).toBe(h.url + "/login");
    await page.getByLabel("邮箱").fill("a@b.c");
    await page.getByLabel("密码", { exact: true }).fill("pw");
    await page.getByRole("button", { name: "登录", exact: true }).click();
    await page.getByRole("heading", { name: "积分", exact: true }).waitFor();
    expect(page.url()).toBe(h.url + "/account/credits");
    await app.done();
  });

  it.each([
    ["signed in", signedIn()],
    ["signed out", anonymous],
  ])("an unknown address shows the not-found page without a top bar (%s)", async (_n, status) => {
    const app = await openApp(h, { session_status: { value: status } }, { path: "/nowhere/at/all" });
    const { page } = app;
    await page.getByRole("heading", { name: "页面未找到" }).waitFor();
    expect(await page.locator(".topbar").count()).toBe(0);
    await app.shot("not-found");
    await app.done();
  });

  it("marks the current navigation entry and opens /tasks/new as the new-task page", async () => {
    const app = await openApp(h, { session_status: { value: signedIn() } }, { path: "/tasks/new", viewport: NARROW });
    const { page } = app;
    await page.getByRole("heading", { name: "新建任务" }).waitFor();
    expect(await page.locator(".primary-nav [aria-current=page]").allTextContents()).toEqual(["新建任务"]);
    expect(await overflowsSideways(page)).toBe(false);
    await page.keyboard.press("Tab");
    await page.keyboard.press("Enter");
    expect(await page.evaluate(() => document.activeElement?.id)).toBe("main-content");
    await app.shot("tasks-new");
    await app.done();
  });
});
