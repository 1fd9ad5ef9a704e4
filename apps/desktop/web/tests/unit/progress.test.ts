import { describe, expect, it } from "vitest";
import {
  advanceSteps,
  applyRealPercent,
  bandSeconds,
  createProgressStore,
  currentStepLabel,
  curveFill,
  curveShown,
  freshTrack,
  isParked,
  lastCellAt,
  mergeTaskPercent,
  startCurve,
  stepCounterText,
  stepOfFailureStage,
  widthPercent,
} from "../../src/tasks/progress";
import type { TaskEvent } from "../../src/tasks/taskServices";

describe("the curve", () => {
  it("creeps from 2 % towards 11.5 and parks about 10 s after it levels off", () => {
    const c = startCurve(120, 1000);
    expect(c.cap).toBe(11.5);
    expect(c.tau).toBeCloseTo(2.164, 3);
    expect(curveFill(c, 1003)).toBeCloseTo(9.125, 9);
    expect(curveShown(c, 1003)).toBe(9);
    expect(lastCellAt(c) - 1000).toBeCloseTo(6.37, 2);
    expect(isParked(c, 1016.3)).toBe(false);
    expect(isParked(c, 1016.4)).toBe(true);
  });

  it.each([
    [120, [3, 15.6, 2, 144, 51.6, 21, 7.5, 3]],
    [600, [3, 78, 2, 720, 258, 105, 37.5, 3]],
    [0, [3, 15.6, 2, 144, 51.6, 21, 7.5, 3]],
  ])("bands of a %i s video", (video, seconds) => {
    [5, 12, 30, 45, 65, 78, 92, 96].forEach((p, i) => expect(bandSeconds(p, video)).toBeCloseTo(seconds[i], 9));
  });

  it("moves the cap with reports, never backwards, and keeps parking across equal reports", () => {
    const c = startCurve(120, 0);
    expect([25, 35, 45].map((p) => applyRealPercent(c, p, 1).cap)).toEqual([29.5, 44.5, 64.5]);
    expect(applyRealPercent(c, 35, 1).tau).toBeCloseTo(2 / Math.log(4), 9);
    const high = applyRealPercent(c, 40, 1);
    const lower = applyRealPercent(high, 20, 2);
    expect(lower.real).toBe(40);
    expect(curveFill(lower, 2)).toBeCloseTo(curveFill(high, 2), 9);
    // Levelled off near 11.5 by 8 s: an equal report at 20 s keeps the moment, so it stays parked.
    const again = applyRealPercent(c, 2, 20);
    expect(again.lastCellSince).toBeCloseTo(lastCellAt(c), 9);
    expect(isParked(again, 20)).toBe(true);
    expect(applyRealPercent(c, 2, 3).lastCellSince).toBeNull();
    expect(applyRealPercent(c, 100, 3)).toMatchObject({ frozen: 100, real: 100 });
  });
});

describe("the store", () => {
  const at = () => {
    let t = 0;
    const store = createProgressStore(() => t);
    return { store, tick: (s: number) => (t += s) };
  };
  const progress = (percent: number): TaskEvent => ({ type: "progress", stage: "识别台词", percent, message: "" });

  it("calls subscribers at once, in order, with a new version", () => {
    const { store } = at();
    const seen: string[] = [];
    store.subscribeProgress(() => seen.push(`a${store.getState().version}`));
    const off = store.subscribeProgress(() => seen.push(`b${store.getState().version}`));
    store.beginProgress(60);
    off();
    store.holdProgress();
    expect(seen).toEqual(["a1", "b1", "a2"]);
  });

  it("follows the transition table, and routing any event twice ends as once", () => {
    const events: TaskEvent[] = [
      progress(30),
      progress(100),
      { type: "completed", outputDir: "x", files: [] },
      { type: "failed", message: "m", diagnostic: "d" },
      { type: "cancelled" },
      { type: "queued", jobId: "j", queuePosition: 1, estimatedWaitSeconds: 0 },
    ];
    for (const e of events) {
      const { store } = at();
      store.beginProgress(120);
      store.routeTaskEvent(e);
      const once = store.readProgress();
      store.routeTaskEvent(e);
      expect(store.readProgress()).toEqual(once);
    }
    const { store, tick } = at();
    store.reportProgress(40, "snapshot"); // never begun: the 120 s default, towards 44.5
    expect(store.getState()).toMatchObject({ phase: "running", state: { cap: 44.5, videoSeconds: null } });
    store.routeTaskEvent({ type: "queued", jobId: "j", queuePosition: 1, estimatedWaitSeconds: 0 });
    expect(store.getState()).toMatchObject({ phase: "idle", state: null, held: true });
    store.reportProgress(50, "snapshot");
    expect(store.getState().phase).toBe("idle");
    store.reportProgress(Number.NaN, "event");
    expect(store.getState().phase).toBe("idle");
    store.routeTaskEvent(progress(12));
    expect(store.getState()).toMatchObject({ phase: "running", held: false });
    tick(2);
    store.routeTaskEvent({ type: "cancelled" });
    const stopped = store.readProgress();
    expect(stopped.phase).toBe("stopped");
    tick(30);
    expect(store.readProgress()).toEqual(stopped);
    store.reportProgress(90, "snapshot");
    expect(store.readProgress()).toEqual(stopped);
    store.routeTaskEvent(progress(65));
    expect(store.readProgress()).toMatchObject({ phase: "running", shown: 65 });
    store.routeTaskEvent({ type: "completed", outputDir: "x", files: [] });
    expect(store.readProgress()).toEqual({ phase: "done", shown: 100, fill: 100, parked: false });
    expect(mergeTaskPercent(store.readProgress(), 40)).toEqual({ shown: 40, fill: 40 });
  });

  it("merges a task's own percentage with a running reading", () => {
    expect(mergeTaskPercent({ phase: "running", shown: 30, fill: 30.4, parked: false }, 20)).toEqual({ shown: 30, fill: 30.4 });
    expect(mergeTaskPercent({ phase: "stopped", shown: 30, fill: 30.4, parked: false }, 45)).toEqual({ shown: 45, fill: 45 });
    expect(mergeTaskPercent({ phase: "idle", shown: null, fill: null, parked: false }, 7)).toEqual({ shown: 7, fill: 7 });
  });
});

describe("stage steps", () => {
  it("advances, labels and counts", () => {
    let track = advanceSteps(freshTrack(), "理解画面");
    track = advanceSteps(track, "识别台词");
    expect(track).toEqual({ index: 3, seen: [1, 3] });
    expect(advanceSteps(track, "识别台词")).toEqual(track);
    expect(advanceSteps(track, "排队")).toBe(track);
    expect([currentStepLabel(null), currentStepLabel("排队"), currentStepLabel("生成文档")]).toEqual([null, "正在开始", "拉片生成"]);
    expect(currentStepLabel("constructor")).toBe("正在开始");
    expect(stepCounterText(3)).toBe("STAGE 03 / 05");
    expect([stepOfFailureStage("annotate"), stepOfFailureStage("toString")]).toEqual([3, null]);
    expect([widthPercent(40), widthPercent(9.125)]).toEqual(["40%", "9.13%"]);
  });
});
