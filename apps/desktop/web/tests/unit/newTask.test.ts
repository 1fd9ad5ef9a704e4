import { describe, expect, it } from "vitest";
import {
  durationText,
  folderName,
  initialNewTaskState,
  newTaskReducer,
  queueLabel,
  shortageOf,
  stepLabelOf,
  stoppedStepOf,
  videoFileName,
  waitMinutes,
  type NewTaskAction,
  type NewTaskState,
} from "../../src/tasks/newTaskState";

const estimate = { durationSeconds: 90, billedMinutes: 2, priceCreditsPerMin: 10, holdCredits: 20 };
const run = (actions: NewTaskAction[], from: NewTaskState = initialNewTaskState) => actions.reduce(newTaskReducer, from);
const confirming = run([
  { type: "videoChosen", path: "D:\\a\\第3集.mp4" },
  { type: "outputChosen", path: "E:\\out\\" },
  { type: "estimateBegin" },
  { type: "estimateDone", estimate, balance: 25 },
]);

describe("new-task reducer", () => {
  it("takes the quote with the chosen paths; reselect keeps them; the same video keeps the roster", () => {
    expect(confirming).toMatchObject({ phase: "confirming", quote: { ...estimate, balance: 25, videoPath: "D:\\a\\第3集.mp4", outputRoot: "E:\\out\\" } });
    const withRoster = run([{ type: "rosterText", text: "甲" }, { type: "rosterToggle" }, { type: "reselect" }], confirming);
    expect(withRoster).toMatchObject({ phase: "selecting", quote: null, videoPath: "D:\\a\\第3集.mp4", rosterText: "甲" });
    expect(run([{ type: "videoChosen", path: "D:\\a\\第3集.mp4" }], withRoster)).toMatchObject({ rosterText: "甲", rosterOpen: true });
    expect(run([{ type: "videoChosen", path: "D:\\a\\第4集.mp4" }], withRoster)).toMatchObject({ rosterText: "", rosterOpen: false });
    expect(run([{ type: "estimateBegin" }, { type: "estimateFailed" }], withRoster)).toMatchObject({
      phase: "selecting",
      quote: null,
      message: "无法获取费用估算，请检查视频和网络后重试",
      outputRoot: "E:\\out\\",
    });
  });

  it.each([
    ["a fresh balance below the hold returns to confirming", [{ type: "startBegin" }, { type: "startBalance", balance: 19 }], { phase: "confirming", busy: false, quote: { balance: 19 } }],
    ["a start that returns goes on to processing", [{ type: "startBegin" }, { type: "startBalance", balance: 20 }, { type: "startPrepared" }, { type: "startReturned" }], { phase: "processing", busy: false }],
    [
      "a queue event before the return wins",
      [{ type: "startBegin" }, { type: "startPrepared" }, { type: "event", event: { type: "queued", jobId: "j", queuePosition: 3, estimatedWaitSeconds: 61 }, storeShown: null }, { type: "startReturned" }],
      { phase: "queued", queue: { queuePosition: 3, confirmed: true } },
    ],
    [
      "a cancelled event before the return wins",
      [{ type: "startBegin" }, { type: "startPrepared" }, { type: "event", event: { type: "cancelled" }, storeShown: null }, { type: "startReturned" }],
      { phase: "cancelled", quote: null },
    ],
    ["a roster refusal reopens the panel", [{ type: "startBegin" }, { type: "startFailed", text: "人物表不合格：内容为空" }], { phase: "confirming", rosterOpen: true, message: "人物表不合格：内容为空" }],
    ["another start failure is an error", [{ type: "startBegin" }, { type: "startFailed", text: "无法开始处理，请稍后重试" }], { phase: "error", message: "无法开始处理，请稍后重试" }],
  ] as Array<[string, NewTaskAction[], Partial<NewTaskState>]>)("%s", (_, actions, expected) => {
    expect(run(actions, confirming)).toMatchObject(expected);
  });

  it("handles events in any phase; progress never goes down; a failure freezes the store's value", () => {
    const p = (percent: number, stage = "理解画面") => ({ type: "event" as const, event: { type: "progress" as const, stage, percent, message: "m" }, storeShown: null });
    const s = run([p(45), p(30, "识别台词")]);
    expect(s).toMatchObject({ phase: "processing", progress: { percent: 45, stage: "识别台词" }, steps: { index: 3, seen: [1, 3] }, progressSeen: true, queue: null });
    const failed = run([{ type: "event", event: { type: "failed", message: "", diagnostic: "", failureStage: "annotate" }, storeShown: 46 }]);
    expect(failed).toMatchObject({ phase: "error", message: "任务处理没有完成，请稍后重试", frozenPercent: 46, failure: { failureStage: "annotate" } });
    expect(stoppedStepOf(failed)).toBe(3);
    expect(run([{ type: "event", event: { type: "failed", message: "炸了", diagnostic: "" }, storeShown: null }]).failure).toBeNull();
    const cancelling = run([{ type: "openCancel" }, { type: "cancelBegin", storeShown: 44 }], s);
    expect(cancelling).toMatchObject({ phase: "cancelling", confirmingCancel: false, frozenPercent: 44, progress: { message: "正在安全取消并释放积分" } });
    expect(run([{ type: "cancelFailed" }], cancelling)).toMatchObject({ phase: "error", message: "无法确认任务已取消，请稍后重试" });
    expect(run([{ type: "openCancel" }], initialNewTaskState).confirmingCancel).toBe(false);
    expect(run([{ type: "reset" }], cancelling)).toBe(initialNewTaskState);
  });

  it("derives the texts", () => {
    expect([durationText(42.4), durationText(120), durationText(90.4), durationText(59.6)]).toEqual(["42 秒", "2 分钟", "1 分 30 秒", "1 分钟"]);
    expect([queueLabel({ jobId: "j", queuePosition: 1, estimatedWaitSeconds: 0, confirmed: true }), queueLabel({ jobId: "j", queuePosition: 0, estimatedWaitSeconds: 0, confirmed: false })]).toEqual(["排队中 · 前面还有 0 单", "排队中"]);
    expect([waitMinutes(0), waitMinutes(61)]).toEqual([1, 2]);
    expect(shortageOf({ ...estimate, balance: 19, videoPath: "", outputRoot: "" })).toBe(1);
    expect(shortageOf({ ...estimate, balance: null, videoPath: "", outputRoot: "" })).toBe(0);
    expect([videoFileName("D:\\片\\第1集.mp4"), videoFileName("D:\\片\\"), folderName("E:\\成品\\"), folderName("/")]).toEqual(["第1集.mp4", "所选视频", "成品", "所选文件夹"]);
    expect(stepLabelOf(initialNewTaskState)).toBe("正在开始");
  });
});
