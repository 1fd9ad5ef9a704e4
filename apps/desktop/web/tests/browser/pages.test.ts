import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { anonymous, NARROW, openApp, overflowsSideways, signedIn, startHarness, WIDE, type Harness } from "./harness";
import { PAYMENT_IMAGE_DOMAIN } from "./policy";

let h: Harness;
beforeAll(async () => {
  h = await startHarness();
});
afterAll(async () => {
  await h?.close();
});

// A 1 × 1 PNG for the intercepted QR address.
const PNG = Buffer.from("iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8BQDwAEhQGAhKmMIQAAAABJRU5ErkJggg==", "base64");
const qr = (id: string) => `https://qr.${PAYMENT_IMAGE_DOMAIN}/${id}.png`;
const order = (id: string, over: Record<string, unknown> = {}) => ({ value: { orderId: id, qrCode: qr(id), status: "pending", amountCny: 100, credits: 1000, ...over } });

describe("update banner", () => {
  it("前往下载 keeps the banner, 本次忽略 hides it until reload; one check per document", async () => {
    const app = await openApp(h, { session_status: { value: anonymous }, check_for_update: { value: { version: "0.5.0", selfUpdate: false } }, open_download_page: { error: "无法打开浏览器，请手动访问 https://www.velmora.invalid/download/" } });
    const { page } = app;
    const banner = page.locator(".lq-update-banner");
    await banner.getByText("发现新版本 0.5.0").waitFor();
    await app.shot("banner-login");
    await banner.getByRole("button", { name: "前往下载" }).click();
    await page.waitForFunction(() => (window as unknown as { __fake: { calls: { cmd: string }[] } }).__fake.calls.some((c) => c.cmd === "open_download_page"));
    expect(await banner.count()).toBe(1);
    await page.getByRole("link", { name: "注册" }).click();
    await page.getByRole("heading", { name: "注册" }).waitFor();
    await banner.getByRole("button", { name: "本次忽略" }).click();
    expect(await banner.count()).toBe(0);
    expect(await app.calls("check_for_update")).toHaveLength(1);
    await page.reload();
    await banner.getByText("发现新版本 0.5.0").waitFor();
    await app.done();
  });

  it("a self-updating desktop: progress 50 of 200 shows 25 %, no total shows no value", async () => {
    const app = await openApp(h, { session_status: { value: anonymous }, check_for_update: { value: { version: "0.5.0", selfUpdate: true } }, app_update_readiness: { value: "ok" }, start_app_update: { value: null } });
    const { page } = app;
    await page.getByRole("button", { name: "立即更新" }).click();
    await page.getByText("正在下载新版本 0.5.0，可以取消。").waitFor();
    await page.waitForFunction(() => (window as unknown as { __fake: { listenerCount(prefix: string): number } }).__fake.listenerCount("app-update://") === 4);
    const bar = page.getByRole("progressbar", { name: "下载进度" });
    await app.emit("app-update://progress", { downloaded: 50, total: 200 });
    await page.waitForFunction(() => document.querySelector(".lq-update-progress")?.getAttribute("aria-valuenow") === "25");
    await app.emit("app-update://progress", { downloaded: 60 });
    await page.waitForFunction(() => !document.querySelector(".lq-update-progress")?.hasAttribute("aria-valuenow"));
    expect(await bar.count()).toBe(1);
    await page.getByRole("button", { name: "取消" }).click();
    await page.getByText("发现新版本 0.5.0").waitFor();
    await app.emit("app-update://ready", null);
    expect(await page.getByText("更新已下载，重启后生效。").count()).toBe(0);
    await app.done();
  });
});

describe("credits and top-up", () => {
  it("a paid order reloads the balance; the QR image loads under the policy", async () => {
    const app = await openApp(
      h,
      {
        session_status: [{ value: signedIn({ heldCredits: 30, pendingHolds: 2 }) }, { value: signedIn({ heldCredits: 30, pendingHolds: 2 }) }, { value: signedIn({ credits: 2000 }) }],
        create_topup_order: order("o-1"),
        query_topup_status: [{ value: { orderId: "o-1", status: "pending", amountCny: 100, credits: 1000 } }, { value: { orderId: "o-1", status: "paid", amountCny: 100, credits: 1000 } }],
      },
      { path: "/account/credits" },
    );
    const { page } = app;
    let qrRequests = 0;
    await app.context.route(`https://qr.${PAYMENT_IMAGE_DOMAIN}/**`, (route) => {
      qrRequests += 1;
      return route.fulfill({ status: 200, contentType: "image/png", body: PNG });
    });
    const card = page.getByTestId("balance-card");
    await card.getByText("1,000").waitFor();
    expect(await card.textContent()).toContain("进行中的冻结 2 笔");
    await app.shot("credits");
    await page.getByRole("button", { name: "充值积分" }).click();
    const dialog = page.getByRole("dialog", { name: "充值积分" });
    await dialog.waitFor();
    expect(await page.evaluate(() => document.activeElement?.getAttribute("role"))).toBe("dialog");
    await dialog.getByRole("button", { name: "充值 ¥100" }).click();
    await dialog.getByRole("button", { name: "生成支付二维码" }).click();
    const img = dialog.getByRole("img", { name: "微信扫码支付二维码" });
    await img.waitFor();
    await page.waitForFunction(() => (document.querySelector(".topup-qr img") as HTMLImageElement | null)?.naturalWidth === 1);
    expect(qrRequests).toBe(1);
    expect(await dialog.getByText("5:00").count()).toBe(1);
    expect(await app.calls("create_topup_order")).toEqual([{ cmd: "create_topup_order", args: { productId: "min100" } }]);
    await app.shot("topup-showing");
    await page.clock.runFor(5000);
    await page.waitForFunction(() => (window as unknown as { __fake: { calls: { cmd: string }[] } }).__fake.calls.filter((c) => c.cmd === "query_topup_status").length >= 1);
    await page.clock.runFor(5000);
    await dialog.getByRole("heading", { name: "支付成功，积分已到账" }).waitFor();
    expect(await dialog.textContent()).toContain("本次到账 1000 积分。");
    await app.shot("topup-paid");
    await dialog.getByRole("button", { name: "完成" }).click();
    await card.getByText("2,000").waitFor();
    expect(await app.calls("session_status")).toHaveLength(3);
    expect(app.policyErrors).toEqual([]);
    await app.done();
  });

  it("an http QR address is never shown; a rate limit names its support line", async () => {
    const app = await openApp(h, {
      session_status: { value: signedIn() },
      create_topup_order: [order("o-2", { qrCode: `http://qr.${PAYMENT_IMAGE_DOMAIN}/o-2.png` }), { error: "支付二维码生成过于频繁，请稍后再试" }],
    }, { path: "/account/credits", viewport: NARROW });
    const { page } = app;
    await page.getByRole("button", { name: "充值积分" }).click();
    const dialog = page.getByRole("dialog", { name: "充值积分" });
    await dialog.getByRole("button", { name: "生成支付二维码" }).click();
    await dialog.getByText("支付二维码无效，请重新生成").waitFor();
    expect(await dialog.locator("img").count()).toBe(0);
    expect(await dialog.textContent()).toContain("若反复失败，可邮件联系 support@velmora.invalid。");
    await dialog.getByRole("button", { name: "生成支付二维码" }).click();
    await dialog.getByText("若长时间无法生成，", { exact: false }).waitFor();
    expect(await overflowsSideways(page)).toBe(false);
    await app.shot("topup-rate-limited");
    await page.keyboard.press("Escape");
    expect(await dialog.count()).toBe(0);
    await app.done();
  });

  it("after 300 seconds the QR code expires, polling stops, and a manual query still finds the payment", async () => {
    const app = await openApp(h, {
      session_status: { value: signedIn() },
      create_topup_order: order("o-3"),
      query_topup_status: [{ value: { status: "pending" } }, { value: { status: "pending" } }],
    }, { path: "/account/credits" });
    const { page } = app;
    await app.context.route(`https://qr.${PAYMENT_IMAGE_DOMAIN}/**`, (route) => route.fulfill({ status: 200, contentType: "image/png", body: PNG }));
    await page.getByRole("button", { name: "充值积分" }).click();
    const dialog = page.getByRole("dialog", { name: "充值积分" });
    await dialog.getByRole("button", { name: "生成支付二维码" }).click();
    await dialog.getByRole("img").waitFor();
    await page.clock.runFor(300_000);
    await dialog.getByText("二维码已过期，请重新生成后再扫码。").waitFor();
    expect(await dialog.locator("img").count()).toBe(0);
    const polled = (await app.calls("query_topup_status")).length;
    expect(polled).toBeGreaterThanOrEqual(59);
    await page.clock.runFor(30_000);
    expect((await app.calls("query_topup_status")).length).toBe(polled);
    await app.shot("topup-expired");
    await dialog.getByRole("button", { name: "立即查询支付结果" }).click();
    expect((await app.calls("query_topup_status")).length).toBe(polled + 1);
    await app.done();
  });
});

describe("ledger", () => {
  const rows = (n: number, from = 0) =>
    Array.from({ length: n }, (_, i) => ({ id: `r${from + i}`, delta: i % 2 ? -30 : 100, balanceAfter: 1000 + i, reason: i % 2 ? "hold_reserve" : "payment_grant", referenceType: "run", referenceId: `run-abcdef${String(i).padStart(4, "0")}`, createdAt: "2025-03-05T06:07:00Z" }));
  it("grows by 20 and keeps the rows when a later load fails", async () => {
    const app = await openApp(h, {
      session_status: { value: signedIn() },
      credit_transactions: [
        { value: { state: "success", cleanupFailed: false, transactions: rows(20) } },
        { value: { state: "offline", cleanupFailed: false, transactions: [] } },
        { value: { state: "success", cleanupFailed: false, transactions: rows(39) } },
      ],
    }, { path: "/account/transactions" });
    const { page } = app;
    const list = page.getByRole("list", { name: "积分流水" });
    await list.waitFor();
    expect(await list.locator("li").count()).toBe(20);
    expect(await list.locator("li").first().textContent()).toContain("2025年3月5日 14:07 · 任务 · EF0000");
    await page.getByRole("button", { name: "继续加载" }).click();
    await page.getByText("网络不可用，请检查连接后重试，已有记录已保留。").waitFor();
    expect(await list.locator("li").count()).toBe(20);
    await app.shot("ledger-more-failed");
    await page.getByRole("button", { name: "继续加载" }).click();
    await page.getByText("已显示全部可读取记录").waitFor();
    expect(await list.locator("li").count()).toBe(39);
    expect((await app.calls("credit_transactions")).map((c) => c.args.limit)).toEqual([20, 40, 40]);
    await app.done();
  });
});

describe("account", () => {
  it("shows the balance card, and signing out lands on the login notice", async () => {
    const app = await openApp(h, { session_status: { value: signedIn() }, logout: { value: anonymous } }, { path: "/account", viewport: NARROW });
    const { page } = app;
    await page.getByText("1,000 积分").waitFor();
    expect(await overflowsSideways(page)).toBe(false);
    await app.shot("account");
    await page.getByRole("button", { name: "退出登录" }).click();
    await page.getByText("你已安全退出登录。").waitFor();
    expect(page.url()).toBe(h.url + "/login");
    await app.done();
  });
});

describe("failure screen", () => {
  it("a render failure shows the failure screen; 重试界面 renders again", async () => {
    const app = await openApp(h, { session_status: { value: signedIn() } }, { path: "/tasks", viewport: WIDE });
    const { page } = app;
    await page.getByRole("heading", { name: "任务", exact: true }).waitFor();
    // Break number formatting, then open a page that formats credits.
    await page.evaluate(() => {
      const w = window as unknown as { __format?: PropertyDescriptor };
      w.__format = Object.getOwnPropertyDescriptor(Intl.NumberFormat.prototype, "format");
      Object.defineProperty(Intl.NumberFormat.prototype, "format", { configurable: true, get: () => { throw new Error("broken format"); } });
    });
    await page.getByRole("link", { name: "账户" }).click();
    await page.getByRole("heading", { name: "界面遇到一个问题" }).waitFor();
    expect(app.consoleErrors.filter((t) => t.includes("render failed") || t.includes("broken format"))).toEqual([expect.stringMatching(/^Velmora UI render failed/)]);
    expect(await page.locator(".fatal-error .text-link").getAttribute("href")).toBe("/tasks");
    await app.shot("failure");
    await page.getByRole("button", { name: "重试界面" }).click();
    await page.getByRole("heading", { name: "界面遇到一个问题" }).waitFor();
    await page.evaluate(() => {
      const w = window as unknown as { __format: PropertyDescriptor };
      Object.defineProperty(Intl.NumberFormat.prototype, "format", w.__format);
    });
    await page.getByRole("button", { name: "重试界面" }).click();
    await page.getByText("1,000 积分").waitFor();
    await app.done();
  });
});

describe("policy", () => {
  it("the harness serves the page's policy: a request to another origin is refused", async () => {
    const app = await openApp(h, { session_status: { value: anonymous } });
    const { page } = app;
    await page.getByRole("heading", { name: "登录" }).waitFor();
    const outcome = await page.evaluate(() => fetch("https://gateway.velmora.invalid/api").then(() => "sent", () => "refused"));
    expect(outcome).toBe("refused");
    await page.waitForFunction(() => true);
    expect(app.policyErrors.length).toBeGreaterThan(0);
    app.policyErrors.length = 0;
    await app.done();
  });
});
