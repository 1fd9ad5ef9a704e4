import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { PAYMENT_IMAGE_DOMAIN } from "./policy";
import { anonymous, NARROW, openApp, overflowsSideways, signedIn, startHarness, WIDE, type AppPage, type Harness } from "./harness";

let h: Harness;
beforeAll(async () => {
  h = await startHarness();
});
afterAll(async () => {
  await h?.close();
});

const TASK = "velmora://task";
const notifies = async (app: AppPage) => (await app.calls("plugin:notification|notify")).map((c) => c.args);
const taskListeners = (app: AppPage) =>
  app.page.waitForFunction((channel) => (window as unknown as { __fake: { listenerCount(p: string): number } }).__fake.listenerCount(channel) === 2, TASK);

describe("completion notices", () => {
  it("one notification per completed event, naming the episode, on any page", async () => {
    const app = await openApp(h, { session_status: { value: anonymous } });
    await app.page.getByRole("heading", { name: "登录" }).waitFor();
    await taskListeners(app);
    await app.emit(TASK, { type: "progress", stage: "识别台词", percent: 12, message: "" });
    await app.emit(TASK, { type: "completed", outputDir: "D:\\剧\\第3集_output\\", files: [] });
    await app.page.waitForFunction(() => (window as unknown as { __fake: { calls: { cmd: string }[] } }).__fake.calls.some((c) => c.cmd === "plugin:notification|notify"));
    await app.emit(TASK, { type: "completed", outputDir: "", files: [] });
    await app.page.waitForFunction(
      () => (window as unknown as { __fake: { calls: { cmd: string }[] } }).__fake.calls.filter((c) => c.cmd === "plugin:notification|notify").length === 2,
    );
    expect(await notifies(app)).toEqual([
      { options: { title: "薇摩拉", body: "第3集 做完了，回到薇摩拉看结果。" } },
      { options: { title: "薇摩拉", body: "这一集做完了，回到薇摩拉看结果。" } },
    ]);
    await app.done();
  });

  it("with the permission denied nothing is shown and nothing asked", async () => {
    const app = await openApp(h, { session_status: { value: anonymous } });
    await app.context.addInitScript(() => Object.defineProperty(Notification, "permission", { get: () => "denied" }));
    await app.page.reload();
    await app.page.getByRole("heading", { name: "登录" }).waitFor();
    await taskListeners(app);
    await app.emit(TASK, { type: "completed", outputDir: "/videos/ep_output_output", files: [] });
    // A round trip after the event: the notifier's own calls would have been made by then.
    await app.page.evaluate(() => new Promise((r) => setTimeout(r, 0)));
    await app.page.getByRole("heading", { name: "登录" }).waitFor();
    const cmds = (await app.calls()).map((c) => c.cmd);
    expect(cmds.filter((c) => c.startsWith("plugin:notification"))).toEqual([]);
    await app.done();
  });
});

const summary = (taskId: string, status: string, over: Record<string, unknown> = {}) => ({
  taskId,
  inputFilename: `D:\\剧\\${taskId}.mp4`,
  status,
  finishedAt: null,
  outputDirectory: null,
  errorSummary: null,
  currentStage: null,
  progressPercent: null,
  ...over,
});
const HISTORY = {
  state: "success",
  tasks: [
    summary("session-1-1", "processing", { currentStage: "理解画面", progressPercent: 40 }),
    summary("第2集", "success", { finishedAt: "2025-03-05T06:07:00Z", outputDirectory: "D:\\out\\第2集_output" }),
    summary("第1集", "failed", { errorSummary: "读不了这个视频文件" }),
  ],
};
const rows = (app: AppPage) => app.page.getByRole("list", { name: "任务历史" }).getByRole("listitem");
const listCalls = async (app: AppPage) => (await app.calls("list_user_tasks")).length;

describe.each([WIDE, NARROW])("task list at %o", (viewport) => {
  it("filters by the address; unknown is 全部 and needs-attention marks no tab", async () => {
    const app = await openApp(h, { session_status: { value: signedIn() }, list_user_tasks: { value: HISTORY } }, { path: "/tasks?filter=unknown", viewport });
    const { page } = app;
    await expect.poll(() => rows(app).count()).toBe(3);
    const tabs = page.getByRole("navigation", { name: "任务筛选" });
    expect(await tabs.locator('[aria-current="page"]').innerText()).toBe("全部");
    await expect.poll(() => rows(app).first().innerText()).toContain("画面识别");
    // The snapshot starts the shared curve at 40, which creeps towards 44.5 while the clock runs.
    expect(await rows(app).first().innerText()).toMatch(/\b4[0-4]%/);
    expect(await rows(app).nth(1).innerText()).toContain("完成于 2025年3月5日 14:07");
    expect(await rows(app).nth(2).innerText()).not.toContain("结束于");
    expect(await overflowsSideways(page)).toBe(false);
    await app.shot("tasks-list");
    await tabs.getByRole("link", { name: "失败" }).click();
    await expect.poll(() => rows(app).count()).toBe(1);
    expect(await rows(app).first().innerText()).toContain("第1集.mp4");
    await rows(app).first().getByRole("link").click();
    await page.waitForURL(/\/tasks\/%E7%AC%AC1%E9%9B%86$/);
    await page.goto(h.url + "/tasks?filter=needs-attention");
    await page.getByText("这个筛选下没有任务").waitFor();
    expect(await tabs.locator('[aria-current="page"]').count()).toBe(0);
    await app.done();
  });
});

describe("task list live refresh", () => {
  it("coalesces progress events, keeps the list on a failed silent reload and warns on a failed 刷新", async () => {
    const failed = { error: "runs.json unreadable" };
    const app = await openApp(h, {
      session_status: { value: signedIn() },
      list_user_tasks: [{ value: HISTORY }, { value: HISTORY }, { value: { state: "failed", tasks: [] } }, failed],
    });
    const { page } = app;
    await expect.poll(() => rows(app).count()).toBe(3);
    await page.waitForFunction((c) => (window as unknown as { __fake: { listenerCount(p: string): number } }).__fake.listenerCount(c) === 3, TASK);
    // Paused from here: the page's timers (rAF included) run only when the test says.
    await page.clock.pauseAt((await page.evaluate(() => Date.now())) + 1000);
    await page.evaluate((channel) => {
      const fake = (window as unknown as { __fake: { emit(e: string, p: unknown): void } }).__fake;
      for (const percent of [41, 42, 43]) fake.emit(channel, { type: "progress", stage: "理解画面", percent, message: "" });
    }, TASK);
    await expect.poll(() => listCalls(app)).toBe(2);
    await page.clock.runFor(999);
    expect(await listCalls(app)).toBe(2);
    await page.clock.runFor(1);
    await expect.poll(() => listCalls(app)).toBe(3);
    await page.evaluate(() => undefined);
    expect(await rows(app).count()).toBe(3);
    expect(await page.getByText("以下保留上次已读取的历史").count()).toBe(0);
    await page.getByRole("button", { name: "刷新" }).click();
    await page.getByText("无法读取这台电脑上的任务历史，以下保留上次已读取的历史。").waitFor();
    expect(await rows(app).count()).toBe(3);
    await app.done();
  });
});

const ESTIMATE = { durationSeconds: 90.4, billedMinutes: 2, priceCreditsPerMin: 10, holdCredits: 20 };
const newTaskScript = (credits: number, over: Record<string, unknown> = {}) => ({
  session_status: { value: signedIn({ credits }) },
  "plugin:dialog|open": [{ value: "D:\\剧\\第3集.mp4" }, { value: "E:\\成品\\" }],
  estimate_credits: { value: ESTIMATE },
  start_processing: { hold: true as const },
  cancel_processing: { value: null },
  list_user_tasks: { value: { state: "success", tasks: [summary("run_3", "success", { inputFilename: "第3集.mp4", outputDirectory: "E:\\成品\\第3集_output" })] } },
  ...over,
});

async function toConfirmation(app: AppPage) {
  const { page } = app;
  await page.getByRole("button", { name: "选择视频" }).click();
  await page.getByText("第3集.mp4").waitFor();
  await page.getByRole("button", { name: "选择文件夹" }).click();
  await page.getByText("成品", { exact: true }).waitFor();
  await page.getByRole("button", { name: "查看费用" }).click();
  await page.getByRole("heading", { name: "确认费用" }).waitFor();
}

describe.each([WIDE, NARROW])("new task at %o", (viewport) => {
  it("choose, estimate, start, queue, progress, complete → the result page", async () => {
    const app = await openApp(h, newTaskScript(20), { path: "/tasks/new", viewport });
    const { page } = app;
    await page.getByRole("heading", { name: "选择素材与保存位置" }).waitFor();
    await toConfirmation(app);
    const dialogs = await app.calls("plugin:dialog|open");
    expect(dialogs.map((c) => c.args)).toEqual([
      { options: { multiple: false, directory: false, filters: [{ name: "视频", extensions: ["mp4", "mov", "mkv"] }] } },
      { options: { multiple: false, directory: true } },
    ]);
    expect(await page.locator(".facts").innerText()).toContain("1 分 30 秒");
    expect(await page.locator(".facts").innerText()).toContain("0 积分");
    expect(await overflowsSideways(page)).toBe(false);
    await app.shot("new-task-confirm");
    await page.getByRole("button", { name: "确认扣除 20 积分并开始" }).click();
    await page.waitForFunction(() => (window as unknown as { __fake: { calls: { cmd: string }[] } }).__fake.calls.some((c) => c.cmd === "start_processing"));
    // Events before start_processing returns move the page; the late return does not move it back.
    await app.emit(TASK, { type: "queued", jobId: "j1", queuePosition: 1, estimatedWaitSeconds: 0 });
    await page.getByText("前方 0 个任务").waitFor();
    expect(await page.getByText("预计等待约 1 分钟").count()).toBe(1);
    expect(await page.getByRole("progressbar", { name: "任务进度 · 排队中 · 前面还有 0 单" }).count()).toBe(1);
    await app.release("start_processing", { value: null });
    await page.evaluate(() => undefined);
    await page.getByRole("heading", { name: "正在排队" }).waitFor();
    await app.shot("new-task-queued");
    const start = (await app.calls("start_processing"))[0].args;
    expect(start).toEqual({ request: { videoPath: "D:\\剧\\第3集.mp4", outputRoot: "E:\\成品\\", expectedHoldCredits: 20, durationSeconds: 90.4 } });

    await app.emit(TASK, { type: "progress", stage: "理解画面", percent: 45, message: "第 2 批画面" });
    await page.getByRole("heading", { name: "画面识别" }).waitFor();
    await app.emit(TASK, { type: "progress", stage: "理解画面", percent: 30, message: "第 3 批画面" });
    await page.getByText("第 3 批画面").waitFor();
    const bar = page.getByRole("progressbar", { name: "任务进度 · 画面识别" });
    expect(Number(await bar.getAttribute("aria-valuenow"))).toBeGreaterThanOrEqual(45);
    await app.shot("new-task-processing");
    await app.emit(TASK, { type: "completed", outputDir: "E:/成品/第3集_output/", files: [] });
    await page.waitForURL(/\/tasks\/run_3\/result$/);
    expect(await page.evaluate(() => (history.state as { usr?: { taskNotice?: string } }).usr?.taskNotice)).toBe("completed");
    await app.done();
  });
});

describe("new task edges", () => {
  it("one credit short: the shortage and a disabled start; roster issues disable it too; a roster refusal reopens the panel", async () => {
    const app = await openApp(h, newTaskScript(19), { path: "/tasks/new" });
    const { page } = app;
    await toConfirmation(app);
    await page.getByText("积分不足，还差 1 积分").waitFor();
    expect(await page.getByRole("button", { name: "确认扣除 20 积分并开始" }).isDisabled()).toBe(true);
    await app.done();

    const refused = await openApp(h, newTaskScript(50, { start_processing: { error: "人物表不合格：内容为空" } }), { path: "/tasks/new" });
    const p = refused.page;
    await toConfirmation(refused);
    await p.getByText("人物表（可选）").click();
    await p.getByRole("textbox", { name: "人物表" }).fill("场记｜小张");
    await p.getByText("第 1 行：“场记”以“场”开头，会被当成场景说明").waitFor();
    expect(await p.getByRole("button", { name: "确认扣除 20 积分并开始" }).isDisabled()).toBe(true);
    await p.getByRole("textbox", { name: "人物表" }).fill("张三｜小张");
    await p.getByText("收起").click();
    await p.getByText("已填 1 人").waitFor();
    await p.getByRole("button", { name: "确认扣除 20 积分并开始" }).click();
    await p.getByText("人物表不合格：内容为空").waitFor();
    expect(await p.getByRole("textbox", { name: "人物表" }).isVisible()).toBe(true);
    expect((await refused.calls("start_processing"))[0].args).toMatchObject({ request: { charactersJson: '{"characters":[{"name":"张三","aliases":["小张"]}]}' } });
    await refused.done();
  });

  it("a failed event with only a stage names the step, shows no trough and keeps the code behind 技术信息", async () => {
    const app = await openApp(h, newTaskScript(50), { path: "/tasks/new" });
    const { page } = app;
    await page.getByRole("heading", { name: "选择素材与保存位置" }).waitFor();
    await page.waitForFunction((c) => (window as unknown as { __fake: { listenerCount(p: string): number } }).__fake.listenerCount(c) === 3, TASK);
    await app.emit(TASK, { type: "failed", message: "", diagnostic: "x", failureStage: "annotate", errorCode: "QUEUE_FULL" });
    await page.getByText("任务处理没有完成，请稍后重试").waitFor();
    const details = page.getByRole("definition").filter({ hasText: "画面识别" });
    expect(await details.count()).toBe(1);
    expect(await page.getByText("排队的任务太多").count()).toBe(1);
    expect(await page.getByRole("progressbar").count()).toBe(0);
    await page.getByText("技术信息").click();
    await page.getByText("QUEUE_FULL").waitFor();
    await app.shot("new-task-failed");
    await app.done();
  });
});

// Cancelling from either running phase: the event that puts the page there (none for processing: the
// start's return does), the button, the confirmation's texts and what the page says while cancelling.
const CANCEL_PHASES = [
  {
    phase: "queued",
    event: { type: "queued", jobId: "j1", queuePosition: 3, estimatedWaitSeconds: 130 },
    heading: "正在排队",
    open: "取消排队",
    title: "确定取消排队？",
    body: "排队时还没开始处理。",
    keep: "继续排队",
    cancelling: "正在取消排队",
  },
  {
    phase: "processing",
    event: null,
    heading: "正在开始",
    open: "取消任务",
    title: "确定取消当前任务？",
    body: "确认后将安全停止处理并释放已冻结积分。",
    keep: "继续处理",
    cancelling: "正在安全取消并释放积分",
  },
] as const;

describe.each([WIDE, NARROW])("new task cancel at %o", (viewport) => {
  it.each(CANCEL_PHASES)("from $phase: confirmation with the focus moves, cancel_processing, then 任务已取消", async (row) => {
    const app = await openApp(h, newTaskScript(50), { path: "/tasks/new", viewport });
    const { page } = app;
    const focused = () => page.evaluate(() => document.activeElement?.textContent ?? null);
    await toConfirmation(app);
    await page.getByRole("button", { name: "确认扣除 20 积分并开始" }).click();
    await page.waitForFunction(() => (window as unknown as { __fake: { calls: { cmd: string }[] } }).__fake.calls.some((c) => c.cmd === "start_processing"));
    if (row.event) await app.emit(TASK, row.event);
    await app.release("start_processing", { value: null });
    await page.getByRole("heading", { name: row.heading }).waitFor();

    const open = page.getByRole("button", { name: row.open });
    const dialog = page.getByRole("alertdialog", { name: row.title });
    await open.click();
    await dialog.waitFor();
    expect(await dialog.innerText()).toContain(row.body);
    expect(await open.count()).toBe(0);
    await expect.poll(focused).toBe(row.keep);
    expect(await overflowsSideways(page)).toBe(false);
    await app.shot(`new-task-cancel-${row.phase}`);
    // Keeping on only closes the confirmation: the focus goes back, nothing reaches the desktop.
    await dialog.getByRole("button", { name: row.keep }).click();
    await expect.poll(focused).toBe(row.open);
    expect(await dialog.count()).toBe(0);
    expect(await app.calls("cancel_processing")).toEqual([]);
    await page.getByRole("heading", { name: row.heading }).waitFor();

    await open.click();
    await dialog.getByRole("button", { name: "确认取消" }).click();
    await page.getByText(row.cancelling).waitFor();
    await page.getByText("正在取消", { exact: true }).waitFor();
    expect(await dialog.count()).toBe(0);
    expect(await page.getByRole("button", { name: row.open }).count()).toBe(0);
    await expect.poll(async () => (await app.calls("cancel_processing")).map((c) => c.args)).toEqual([{}]);
    await app.emit(TASK, { type: "cancelled" });
    await page.getByText("任务已取消").waitFor();
    expect(await page.getByText("服务端已确认积分冻结释放，本次任务不会留在处理中。").count()).toBe(1);
    expect(await overflowsSideways(page)).toBe(false);
    await page.getByRole("button", { name: "新建其他任务" }).click();
    await page.getByRole("heading", { name: "选择素材与保存位置" }).waitFor();
    expect(await page.getByText("支持 MP4、MOV、MKV").count()).toBe(1);
    expect(await app.calls("cancel_processing")).toHaveLength(1);
    await app.done();
  });
});

describe("new task top-up", () => {
  it("a paid order estimates again and the dialog stays until closed", async () => {
    const app = await openApp(
      h,
      newTaskScript(19, {
        session_status: [{ value: signedIn({ credits: 19 }) }, { value: signedIn({ credits: 19 }) }, { value: signedIn({ credits: 1019 }) }],
        create_topup_order: { value: { orderId: "o-9", qrCode: `https://qr.${PAYMENT_IMAGE_DOMAIN}/o-9.png`, status: "pending", amountCny: 100, credits: 1000 } },
        query_topup_status: { value: { orderId: "o-9", status: "paid", amountCny: 100, credits: 1000 } },
      }),
      { path: "/tasks/new" },
    );
    const { page } = app;
    await app.context.route(`https://qr.${PAYMENT_IMAGE_DOMAIN}/**`, (route) =>
      route.fulfill({ status: 200, contentType: "image/png", body: Buffer.from("iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8BQDwAEhQGAhKmMIQAAAABJRU5ErkJggg==", "base64") }),
    );
    await toConfirmation(app);
    await page.getByText("积分不足，还差 1 积分").waitFor();
    await page.getByRole("button", { name: "去充值" }).click();
    const dialog = page.getByRole("dialog", { name: "充值积分" });
    await dialog.getByRole("button", { name: "充值 ¥100" }).click();
    await dialog.getByRole("button", { name: "生成支付二维码" }).click();
    await dialog.getByRole("img", { name: "微信扫码支付二维码" }).waitFor();
    await page.clock.runFor(5000);
    await dialog.getByRole("heading", { name: "支付成功，积分已到账" }).waitFor();
    await expect.poll(async () => (await app.calls("estimate_credits")).length).toBe(2);
    await page.getByText("1019 积分").waitFor();
    expect(await dialog.isVisible()).toBe(true);
    expect(await page.getByText("积分不足，还差").count()).toBe(0);
    await dialog.getByRole("button", { name: "完成" }).click();
    expect(await dialog.count()).toBe(0);
    expect(await page.getByRole("button", { name: "确认扣除 20 积分并开始" }).isEnabled()).toBe(true);
    await app.done();
  });
});

describe("new task opened during a run", () => {
  it("shows 当前任务 after the next event and says so once the curve has parked", async () => {
    const app = await openApp(h, { session_status: { value: signedIn() } }, { path: "/tasks/new" });
    const { page } = app;
    await page.getByRole("heading", { name: "选择素材与保存位置" }).waitFor();
    await page.waitForFunction((c) => (window as unknown as { __fake: { listenerCount(p: string): number } }).__fake.listenerCount(c) === 3, TASK);
    await page.clock.pauseAt((await page.evaluate(() => Date.now())) + 1000);
    await app.emit(TASK, { type: "progress", stage: "镜头切分", percent: 30, message: "切分镜头" });
    await page.getByRole("heading", { name: "镜头切分" }).waitFor();
    expect(await page.getByText("当前任务").count()).toBe(1);
    expect(await page.getByText("这一步比平常久，还在跑").count()).toBe(0);
    // 30 % heads for 44.5 over a 2 s band: level within 0.5 after about 5.6 s, parked 10 s later.
    await page.clock.runFor(17_000);
    await page.getByText("这一步比平常久，还在跑").waitFor();
    await app.shot("new-task-parked");
    await app.done();
  });
});

describe("new task opened while the desktop runs a task", () => {
  const running = summary("session-7-1", "processing", { inputFilename: "D:\\剧\\第3集.mp4", currentStage: "理解画面", progressPercent: 45 });
  const finished = summary("run_3", "success", { inputFilename: "第3集.mp4", outputDirectory: "E:\\成品\\第3集_output", finishedAt: "2025-03-05T06:07:00Z" });
  const listed = (...tasks: unknown[]) => ({ value: { state: "success", tasks } });
  const pickers = (page: AppPage["page"]) => Promise.all(["选择视频", "选择文件夹"].map((name) => page.getByRole("button", { name }).isEnabled()));

  it("opens at the running task's stage and percent, and a completion finds it by its file name", async () => {
    const app = await openApp(h, { session_status: { value: signedIn() }, list_user_tasks: [listed(running), listed(finished)] }, { path: "/tasks/new" });
    const { page } = app;
    await page.getByRole("heading", { name: "画面识别" }).waitFor();
    expect(await page.getByText("第3集.mp4", { exact: true }).count()).toBe(1);
    expect(await page.getByText("当前任务").count()).toBe(0);
    const bar = page.getByRole("progressbar", { name: "任务进度 · 画面识别" });
    expect(Number(await bar.getAttribute("aria-valuenow"))).toBeGreaterThanOrEqual(45);
    expect(await page.getByRole("button", { name: "取消任务" }).count()).toBe(1);
    expect(await page.getByRole("button", { name: "选择视频" }).count()).toBe(0);
    await app.shot("new-task-opened-running");
    // The event names no folder: the finished task is the one of the running task's file.
    await app.emit(TASK, { type: "completed", outputDir: "", files: [] });
    await page.waitForURL(/\/tasks\/run_3\/result$/);
    await app.done();
  });

  // Until the list has answered nothing can be picked; an event that came first decides.
  const rows: { name: string; event: unknown; answer: ReturnType<typeof listed>; heading: string; pickable: boolean }[] = [
    { name: "nothing runs", event: null, answer: listed(finished), heading: "选择素材与保存位置", pickable: true },
    { name: "a queued event before the list", event: { type: "queued", jobId: "j7", queuePosition: 2, estimatedWaitSeconds: 30 }, answer: listed(running), heading: "正在排队", pickable: false },
    { name: "a cancelled event before the list", event: { type: "cancelled" }, answer: listed(running), heading: "任务已取消", pickable: false },
  ];
  for (const row of rows)
    it(`the pickers wait for the list: ${row.name}`, async () => {
      const app = await openApp(h, { session_status: { value: signedIn() }, list_user_tasks: { hold: true } }, { path: "/tasks/new" });
      const { page } = app;
      await page.getByRole("heading", { name: "选择素材与保存位置" }).waitFor();
      await expect.poll(async () => (await app.calls("list_user_tasks")).length).toBe(1);
      expect(await pickers(page)).toEqual([false, false]);
      if (row.event) {
        await app.emit(TASK, row.event);
        await page.getByRole("heading", { name: row.heading }).waitFor();
      }
      expect(await app.release("list_user_tasks", row.answer)).toBe(true);
      if (row.pickable) await expect.poll(() => pickers(page)).toEqual([true, true]);
      else await page.evaluate(() => new Promise((r) => setTimeout(r, 50)));
      expect(await page.getByRole("heading", { name: row.heading }).count()).toBe(1);
      await app.done();
    });
});

describe("detail and result pages", () => {
  it("a running task's page follows its finished successor; the back link keeps the list's filter", async () => {
    const running = summary("session-9-1", "processing", { inputFilename: "第3集.mp4", currentStage: "生成文档", progressPercent: 80 });
    const done = summary("run_9", "success", { inputFilename: "第3集.mp4", outputDirectory: "E:\\成品\\第3集_output", finishedAt: "2025-03-05T06:07:00Z" });
    const app = await openApp(
      h,
      {
        session_status: { value: signedIn() },
        list_user_tasks: [{ value: { state: "success", tasks: [running] } }, { value: { state: "success", tasks: [done] } }],
        get_user_task: [
          { value: { state: "success", task: running } },
          { value: { state: "notFound", task: null } },
          { value: { state: "success", task: done } },
        ],
      },
      { path: "/tasks?filter=processing" },
    );
    const { page } = app;
    await rows(app).first().getByRole("link").click();
    await page.getByRole("heading", { name: "处理进度" }).waitFor();
    expect(await page.getByText("刚刚更新").count()).toBe(1);
    expect(await page.getByRole("button", { name: "刷新" }).count()).toBe(0);
    expect(await page.getByText("拉片生成").count()).toBe(1);
    expect(await page.getByRole("link", { name: "返回任务列表" }).getAttribute("href")).toBe("/tasks?filter=processing");
    await app.shot("task-detail-running");
    await app.emit(TASK, { type: "completed", outputDir: "E:/成品/第3集_output", files: [] });
    await page.waitForURL(/\/tasks\/run_9$/);
    await page.getByRole("heading", { name: "已完成" }).waitFor();
    expect(await page.getByRole("link", { name: "返回任务列表" }).getAttribute("href")).toBe("/tasks?filter=processing");
    expect(await page.getByText("完成时间").count()).toBe(1);
    await page.getByRole("link", { name: "查看角色与台词" }).waitFor();
    await app.done();
  });

  it("without a folder opener the result page names the product folder for copying", async () => {
    const done = summary("run_6", "success", { inputFilename: "第6集.mp4", outputDirectory: "/home/me/成品/第6集_output" });
    const app = await openApp(
      h,
      {
        session_status: { value: signedIn() },
        get_user_task: { value: { state: "success", task: done } },
        get_task_script_view: { value: { state: "success", availability: "ready", characters: [], dialogues: [{ dialogueId: "d1", speaker: "小明", text: "走吧", shotId: "S01" }] } },
        open_result_folder: { error: "NO_FOLDER_OPENER" },
      },
      { path: "/tasks/run_6/result" },
    );
    const { page } = app;
    await page.getByRole("button", { name: "打开成品文件夹" }).click();
    const alert = page.getByRole("alert").filter({ hasText: "未找到可以打开文件夹的程序" });
    await alert.waitFor();
    expect(await alert.innerText()).toBe("未找到可以打开文件夹的程序。成品文件夹：/home/me/成品/第6集_output");
    const path = alert.locator("code");
    expect(await path.innerText()).toBe("/home/me/成品/第6集_output");
    expect(await path.evaluate((e) => getComputedStyle(e).userSelect)).toBe("all");
    expect((await app.calls("open_result_folder")).map((c) => c.args)).toEqual([{ path: "/home/me/成品/第6集_output" }]);
    await app.shot("task-result-no-folder-opener");
    await app.done();
  });

  it("result chips narrow by name and aliases; both marks on one line; back links by notice", async () => {
    const done = summary("run_5", "success", { inputFilename: "第5集.mp4", outputDirectory: "E:\\成品\\第5集_output" });
    const view = {
      state: "success",
      availability: "ready",
      characters: [
        { name: "小明", aliases: ["明哥"], lineCount: 2 },
        { name: "阿花", aliases: [], lineCount: 1 },
      ],
      dialogues: [
        { dialogueId: "d1", speaker: "小明", text: "走吧", attribution: "named", shotId: "S01" },
        { dialogueId: "d2", speaker: "明哥", text: "等等", attribution: "review", shotId: "S02" },
        { dialogueId: "", speaker: "画外音", text: "三年后", attribution: "unknown", shotId: "" },
        { dialogueId: "d4", speaker: "阿花", text: "好", attribution: "named", shotId: "S03" },
      ],
    };
    const script = { session_status: { value: signedIn() }, get_user_task: { value: { state: "success", task: done } }, get_task_script_view: { value: view } };
    const app = await openApp(h, script, { path: "/tasks/run_5/result", viewport: NARROW });
    const { page } = app;
    const lines = page.getByRole("list", { name: "台词" }).getByRole("listitem");
    await expect.poll(() => lines.count()).toBe(4);
    expect(await page.locator(".result-figures").innerText()).toMatch(/角色\s*2\s*台词\s*4\s*待确认\s*2/);
    const voiceOver = lines.nth(2);
    expect(await voiceOver.innerText()).toContain("待确认");
    expect(await voiceOver.innerText()).toContain("画外");
    await page.getByRole("button", { name: "小明 2" }).click();
    await expect.poll(() => lines.count()).toBe(2);
    await page.getByText("只看 小明。").waitFor();
    await app.shot("task-result");
    expect(await overflowsSideways(page)).toBe(false);
    await page.getByRole("button", { name: "全部" }).click();
    await expect.poll(() => lines.count()).toBe(4);
    expect(await page.getByRole("link", { name: "返回任务详情" }).getAttribute("href")).toBe("/tasks/run_5");
    await app.done();

    const after = await openApp(h, { ...script, get_task_script_view: { value: { state: "success", availability: "notCompleted", characters: [], dialogues: [] } } }, { path: "/tasks" });
    await after.page.evaluate(() => {
      history.pushState({ usr: { taskNotice: "completed" }, key: "x", idx: 1 }, "", "/tasks/run_5/result");
      dispatchEvent(new PopStateEvent("popstate", { state: history.state }));
    });
    await after.page.getByText("第5集.mp4 做完了，下面就是这一集的角色和台词。").waitFor();
    await after.page.getByText("还没有可展示的结果").waitFor();
    expect(await after.page.getByRole("link", { name: "返回任务列表" }).getAttribute("href")).toBe("/tasks");
    await after.done();
  });
});
