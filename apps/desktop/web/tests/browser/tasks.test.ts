import { afterAll, beforeAll, describe, expect, it } from "vitest";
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
    expect(await rows(app).first().innerText()).toContain("40%");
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
