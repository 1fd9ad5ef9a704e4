import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { buildDevelopmentDist, openApp, signedIn, startHarness, type AppPage, type Harness } from "./harness";

// React's development build under StrictMode mounts every effect, cleans it up and mounts it again.
// A view whose cleanup misses a subscription still pending would then hear each task event twice.
let h: Harness;
let dist: { dir: string; remove(): void } | undefined;
beforeAll(async () => {
  dist = await buildDevelopmentDist();
  h = await startHarness(dist.dir);
}, 120_000);
afterAll(async () => {
  await h?.close();
  dist?.remove();
});

const TASK = "velmora://task";
const done = {
  taskId: "run_3",
  inputFilename: "第3集.mp4",
  status: "success",
  finishedAt: "2025-03-05T06:07:00Z",
  outputDirectory: "E:\\成品\\第3集_output",
  errorSummary: null,
  currentStage: null,
  progressPercent: null,
};
const script = {
  session_status: { value: signedIn() },
  list_user_tasks: { value: { state: "success", tasks: [done] } },
  get_user_task: { value: { state: "success", task: done } },
  get_task_script_view: {
    value: { state: "success", availability: "ready", characters: [{ name: "小明", aliases: [], lineCount: 1 }], dialogues: [{ dialogueId: "d1", speaker: "小明", text: "走吧", attribution: "named", shotId: "S01" }] },
  },
};
const COMPLETED = { type: "completed", outputDir: "E:/成品/第3集_output/", files: [] };

const count = async (app: AppPage, cmd: string) => (await app.calls(cmd)).length;
const taskListens = async (app: AppPage) => (await app.calls("plugin:event|listen")).filter((c) => c.args.event === TASK).length;
const liveTaskListeners = (app: AppPage, n: number) =>
  expect
    .poll(() => app.page.evaluate((c) => (window as unknown as { __fake: { listenerCount(p: string): number } }).__fake.listenerCount(c), TASK))
    .toBe(n);
/** Lets any further handling of the last event reach the fake desktop before the counts are read. */
const settle = (app: AppPage) => app.page.evaluate(() => new Promise((r) => setTimeout(r, 50)));

describe("task views under StrictMode's double effects", () => {
  it("each view holds one subscription while shown and none after; one completed event is handled once", async () => {
    const app = await openApp(h, script, { path: "/tasks/new" });
    const { page } = app;
    await page.getByRole("heading", { name: "选择素材与保存位置" }).waitFor();
    // The notifier, the progress feeder and the page: each subscribed twice, one of each left.
    await liveTaskListeners(app, 3);
    expect(await taskListens(app)).toBe(6);

    // New-task page: one list as it opens (a task may run already), one for the completion
    // navigation, one notice.
    await expect.poll(() => count(app, "list_user_tasks")).toBe(1);
    await app.emit(TASK, COMPLETED);
    await page.waitForURL(/\/tasks\/run_3\/result$/);
    await page.getByRole("list", { name: "台词" }).getByRole("listitem").first().waitFor();
    await settle(app);
    expect(await count(app, "list_user_tasks")).toBe(2);
    expect(await count(app, "plugin:notification|notify")).toBe(1);
    // The result page's own reloads took the new-task page's place.
    await liveTaskListeners(app, 3);
    expect(await taskListens(app)).toBe(8);

    // Task list: one silent reload per completed event, beside what its own mount loaded.
    await page.getByRole("link", { name: "返回任务列表" }).click();
    await page.getByRole("list", { name: "任务历史" }).getByRole("listitem").first().waitFor();
    await liveTaskListeners(app, 3);
    await settle(app);
    const lists = await count(app, "list_user_tasks");
    await app.emit(TASK, COMPLETED);
    await expect.poll(() => count(app, "plugin:notification|notify")).toBe(2);
    await expect.poll(() => count(app, "list_user_tasks")).toBe(lists + 1);
    await settle(app);
    expect(await count(app, "list_user_tasks")).toBe(lists + 1);
    expect(await count(app, "plugin:notification|notify")).toBe(2);

    // Detail page: one reload of the task; the list left behind reloads nothing.
    await page.getByRole("list", { name: "任务历史" }).getByRole("listitem").first().getByRole("link").click();
    await page.waitForURL(/\/tasks\/run_3$/);
    await page.getByRole("heading", { name: "已完成" }).waitFor();
    await liveTaskListeners(app, 3);
    await settle(app);
    const gets = await count(app, "get_user_task");
    await app.emit(TASK, COMPLETED);
    await expect.poll(() => count(app, "plugin:notification|notify")).toBe(3);
    await expect.poll(() => count(app, "get_user_task")).toBe(gets + 1);
    await settle(app);
    expect(await count(app, "get_user_task")).toBe(gets + 1);
    expect(await count(app, "list_user_tasks")).toBe(lists + 1);
    expect(await count(app, "plugin:notification|notify")).toBe(3);
    expect(app.consoleErrors).toEqual([]);
    await app.done();
  });
});
