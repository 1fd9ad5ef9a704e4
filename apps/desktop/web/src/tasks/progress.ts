// The desktop reports progress in jumps; this curve keeps the shown percentage moving between
// reports and notices when it has sat just below the next checkpoint for a while.
import type { TaskEvent } from "./taskServices";

export const PROGRESS_CHECKPOINTS = [12, 30, 45, 65, 78, 92, 96, 100] as const;
export const CAP_MARGIN = 0.5;
export const PARK_AFTER_SECONDS = 10;
export const DEFAULT_VIDEO_SECONDS = 120;
export const REDRAW_INTERVAL_MS = 500;
const STARTING_PERCENT = 2;

export interface ProgressCurve {
  videoSeconds: number | null;
  real: number;
  base: number;
  cap: number;
  tau: number;
  t0: number;
  lastCellSince: number | null;
  frozen: number | null;
}

/** Seconds since the epoch; every curve time reads this clock (tests and page.clock control Date). */
export const clockSeconds = () => Date.now() / 1000;

const clamp = (p: number) => Math.min(100, Math.max(0, p));

export function nextCheckpoint(p: number): number {
  return PROGRESS_CHECKPOINTS.find((c) => c > p) ?? 100;
}

export function bandSeconds(p: number, videoSeconds: number | null): number {
  const L = videoSeconds !== null && videoSeconds > 0 ? videoSeconds : DEFAULT_VIDEO_SECONDS;
  const C = Math.max(30, 0.25 * L);
  if (p < 12) return 3;
  if (p < 30) return Math.max(10, 0.13 * L);
  if (p < 45) return 2;
  if (p < 65) return 1.2 * L;
  if (p < 78) return 0.43 * L;
  if (p < 92) return 0.7 * C;
  if (p < 96) return 0.25 * C;
  return 3;
}

export function curveTarget(p: number, videoSeconds: number | null): { cap: number; tau: number } {
  return { cap: nextCheckpoint(p) - CAP_MARGIN, tau: bandSeconds(p, videoSeconds) / Math.log(4) };
}

export function startCurve(videoSeconds: number | null, now: number, p = STARTING_PERCENT): ProgressCurve {
  const real = clamp(p);
  return { videoSeconds, real, base: real, ...curveTarget(real, videoSeconds), t0: now, lastCellSince: null, frozen: null };
}

export function curveFill(c: ProgressCurve, now: number): number {
  if (c.frozen !== null) return c.frozen;
  const gap = c.cap - c.base;
  if (gap <= 0) return c.base;
  return c.cap - gap * Math.exp(-Math.max(0, now - c.t0) / c.tau);
}

export function curveShown(c: ProgressCurve, now: number): number {
  return Math.floor(clamp(curveFill(c, now)));
}

export function completeCurve(c: ProgressCurve, now: number): ProgressCurve {
  return { ...c, real: 100, base: 100, cap: 100, frozen: 100, t0: now, lastCellSince: null };
}

export function lastCellAt(c: ProgressCurve): number {
  if (c.lastCellSince !== null) return c.lastCellSince;
  const gap = c.cap - c.base;
  return gap <= CAP_MARGIN ? c.t0 : c.t0 + c.tau * Math.log(gap / CAP_MARGIN);
}

export function applyRealPercent(c: ProgressCurve, p: number, now: number): ProgressCurve {
  if (c.frozen !== null) return c;
  const pc = clamp(p);
  if (pc === 100) return completeCurve(c, now);
  const real = Math.max(c.real, pc);
  const fill = curveFill(c, now);
  const target = curveTarget(real, c.videoSeconds);
  const cell = lastCellAt(c);
  const lastCellSince = target.cap === c.cap && cell <= now ? cell : null;
  return { ...c, real, base: Math.max(fill, real), ...target, t0: now, lastCellSince };
}

export function freezeCurve(c: ProgressCurve, now: number): ProgressCurve {
  return c.frozen !== null ? c : { ...c, frozen: curveFill(c, now) };
}

export function isParked(c: ProgressCurve, now: number): boolean {
  return c.frozen === null && now - lastCellAt(c) >= PARK_AFTER_SECONDS;
}

// ---- the store: one per window ----

export type ProgressPhase = "idle" | "running" | "stopped" | "done";
export interface ProgressState {
  phase: ProgressPhase;
  state: ProgressCurve | null;
  videoSeconds: number | null;
  held: boolean;
  version: number;
}
export interface ProgressReading {
  phase: ProgressPhase;
  shown: number | null;
  fill: number | null;
  parked: boolean;
}

export function createProgressStore(now: () => number = clockSeconds) {
  let current: ProgressState = { phase: "idle", state: null, videoSeconds: null, held: false, version: 0 };
  const listeners: Array<() => void> = [];
  const set = (next: Omit<ProgressState, "version">) => {
    current = { ...next, version: current.version + 1 };
    for (const l of [...listeners]) l();
  };
  const store = {
    getState: () => current,
    beginProgress(videoSeconds: number | null) {
      set({ phase: "running", state: startCurve(videoSeconds, now()), videoSeconds, held: false });
    },
    holdProgress() {
      set({ phase: "idle", state: null, videoSeconds: current.videoSeconds, held: true });
    },
    reportProgress(p: number, source: "event" | "snapshot") {
      if (typeof p !== "number" || !Number.isFinite(p)) return;
      const t = now();
      let curve: ProgressCurve;
      if (current.phase !== "running" || current.state === null) {
        const mayStart = source === "event" || (current.phase === "idle" && !current.held);
        if (!mayStart) return;
        // Start, then apply: a first report of 100 ends done, so routing it twice changes nothing.
        curve = applyRealPercent(startCurve(current.videoSeconds, t, p), p, t);
      } else {
        curve = applyRealPercent(current.state, p, t);
      }
      set({ phase: curve.frozen === 100 ? "done" : "running", state: curve, videoSeconds: current.videoSeconds, held: false });
    },
    stopProgress() {
      if (current.phase !== "running" || current.state === null) return;
      set({ ...current, phase: "stopped", state: freezeCurve(current.state, now()) });
    },
    finishProgress() {
      if (current.state === null) return;
      set({ ...current, phase: "done", state: completeCurve(current.state, now()) });
    },
    readProgress(): ProgressReading {
      const c = current.state;
      if (!c) return { phase: current.phase, shown: null, fill: null, parked: false };
      const t = now();
      return { phase: current.phase, shown: curveShown(c, t), fill: curveFill(c, t), parked: current.phase === "running" && isParked(c, t) };
    },
    subscribeProgress(listener: () => void) {
      listeners.push(listener);
      return () => {
        const i = listeners.indexOf(listener);
        if (i >= 0) listeners.splice(i, 1);
      };
    },
    routeTaskEvent(event: TaskEvent) {
      switch (event?.type) {
        case "progress":
          store.reportProgress(event.percent, "event");
          break;
        case "completed":
          store.finishProgress();
          break;
        case "failed":
        case "cancelled":
          store.stopProgress();
          break;
        default:
          store.holdProgress();
      }
    },
  };
  return store;
}
export type ProgressStore = ReturnType<typeof createProgressStore>;

export const progressStore = createProgressStore();

export function mergeTaskPercent(reading: ProgressReading, p: number): { shown: number; fill: number } {
  if (reading.shown !== null && reading.fill !== null && (reading.phase === "running" || reading.phase === "stopped"))
    return { shown: Math.max(reading.shown, p), fill: Math.max(reading.fill, p) };
  return { shown: p, fill: p };
}

// ---- stage steps ----

export const STAGE_STEPS = ["上传解析", "镜头切分", "画面识别", "拉片生成", "成品导出"] as const;
const STAGE_TO_STEP: Record<string, number> = {
  准备素材: 1,
  识别台词: 1,
  镜头切分: 2,
  理解画面: 3,
  生成文档: 4,
  质量检查: 4,
  成品导出: 5,
  完成: 5,
};
const FAILURE_STAGE_TO_STEP: Record<string, number> = { transcribe: 1, annotate: 3, generate: 4 };
const own = (table: Record<string, number>, key: unknown): number | null =>
  typeof key === "string" && Object.prototype.hasOwnProperty.call(table, key) ? table[key] : null;

export const stepOfStage = (label: unknown) => own(STAGE_TO_STEP, label);
export const stepOfFailureStage = (stage: unknown) => own(FAILURE_STAGE_TO_STEP, stage);

export interface StepTrack {
  index: number | null;
  seen: number[];
}
export const freshTrack = (): StepTrack => ({ index: null, seen: [] });

export function currentStepLabel(label: string | null | undefined): string | null {
  if (label === null || label === undefined || label === "") return null;
  const step = stepOfStage(label);
  return step === null ? "正在开始" : STAGE_STEPS[step - 1];
}

export function advanceSteps(track: StepTrack, label: unknown): StepTrack {
  const step = stepOfStage(label);
  if (step === null) return track;
  const seen = track.seen.includes(step) ? track.seen : [...track.seen, step].sort((a, b) => a - b);
  return { index: track.index === null || step > track.index ? step : track.index, seen };
}

const two = (n: number) => String(n).padStart(2, "0");
export const stepCounterText = (n: number) => `STAGE ${two(n)} / ${two(STAGE_STEPS.length)}`;

/** A width for CSS: whole numbers as "{n}%", others with two decimals. */
export const widthPercent = (p: number) => (Number.isInteger(p) ? `${p}%` : `${p.toFixed(2)}%`);
