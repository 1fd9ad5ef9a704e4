// The new-task page as a reducer: user actions and task events move one state; the page runs the
// effects (dialogs, estimate, start, cancel) and dispatches their outcomes.
import { advanceSteps, freshTrack, STAGE_STEPS, stepOfFailureStage, type StepTrack } from "./progress";
import type { Estimate, TaskEvent, TaskRecord } from "./taskServices";

export type NewTaskPhase = "selecting" | "estimating" | "confirming" | "starting" | "queued" | "processing" | "cancelling" | "cancelled" | "error";

export interface Quote extends Estimate {
  balance: number | null;
  outputRoot: string;
  videoPath: string;
}

export interface NewTaskState {
  phase: NewTaskPhase;
  videoPath: string;
  outputRoot: string;
  quote: Quote | null;
  progress: { stage: string; percent: number; message: string };
  steps: StepTrack;
  progressSeen: boolean;
  queue: { jobId: string; queuePosition: number; estimatedWaitSeconds: number; confirmed: boolean } | null;
  message: string;
  failure: { errorCode?: string; failureStage?: string; creditMessage?: string } | null;
  confirmingCancel: boolean;
  frozenPercent: number | null;
  rosterText: string;
  rosterOpen: boolean;
  topUpOpen: boolean;
  busy: boolean;
  endSeen: boolean;
  queueSeen: boolean;
  /** Until the desktop's task list or a task event has told whether a task runs, nothing can be picked. */
  restoring: boolean;
  /** The file name of a task that was already running when the page opened. */
  runningName: string | null;
}

export const INITIAL_PROGRESS = { stage: "准备素材", percent: 2, message: "正在读取视频" };

export const initialNewTaskState: NewTaskState = {
  phase: "selecting",
  videoPath: "",
  outputRoot: "",
  quote: null,
  progress: INITIAL_PROGRESS,
  steps: freshTrack(),
  progressSeen: false,
  queue: null,
  message: "",
  failure: null,
  confirmingCancel: false,
  frozenPercent: null,
  rosterText: "",
  rosterOpen: false,
  topUpOpen: false,
  busy: false,
  endSeen: false,
  queueSeen: false,
  restoring: false,
  runningName: null,
};

/** The page as it opens: it asks the desktop whether a task already runs before anything can be picked. */
export const openingNewTaskState: NewTaskState = { ...initialNewTaskState, restoring: true };

export const ESTIMATE_FAILED_TEXT = "无法获取费用估算，请检查视频和网络后重试";

export type NewTaskAction =
  /** A task event, after it was routed into the progress store; `storeShown` is the store's shown value then. */
  | { type: "event"; event: TaskEvent; storeShown: number | null }
  | { type: "subscribeFailed" }
  /** The desktop's task list as the page opened: the task running then, if any. */
  | { type: "runningTask"; task: TaskRecord | null }
  | { type: "message"; text: string }
  | { type: "videoChosen"; path: string }
  | { type: "outputChosen"; path: string }
  | { type: "estimateBegin" }
  | { type: "estimateDone"; estimate: Estimate; balance: number | null }
  | { type: "estimateFailed" }
  | { type: "reselect" }
  | { type: "startBegin" }
  | { type: "startBalance"; balance: number | null }
  | { type: "startPrepared" }
  | { type: "startReturned" }
  | { type: "startFailed"; text: string }
  | { type: "openCancel" }
  | { type: "closeCancel" }
  | { type: "cancelBegin"; storeShown: number | null }
  | { type: "cancelFailed" }
  | { type: "cancelReturned" }
  | { type: "reset" }
  | { type: "rosterText"; text: string }
  | { type: "rosterToggle" }
  | { type: "topUp"; open: boolean };

const clampPercent = (p: unknown) => (typeof p === "number" && Number.isFinite(p) ? Math.min(100, Math.max(0, p)) : 0);
const text = (v: unknown) => (typeof v === "string" && v !== "" ? v : undefined);

function onEvent(s: NewTaskState, event: TaskEvent, storeShown: number | null): NewTaskState {
  switch (event?.type) {
    case "queued":
      return {
        ...s,
        queueSeen: true,
        queue: { jobId: event.jobId, queuePosition: event.queuePosition, estimatedWaitSeconds: event.estimatedWaitSeconds, confirmed: true },
        phase: "queued",
      };
    case "queueConfirming":
      return { ...s, queueSeen: true, queue: { jobId: event.jobId, queuePosition: 0, estimatedWaitSeconds: 0, confirmed: false }, phase: "queued" };
    case "progress":
      return {
        ...s,
        progress: { stage: event.stage, percent: Math.max(s.progress.percent, clampPercent(event.percent)), message: event.message },
        steps: advanceSteps(s.steps, event.stage),
        progressSeen: true,
        queue: null,
        phase: "processing",
      };
    case "completed":
      return { ...s, endSeen: true };
    case "cancelled":
      return { ...s, endSeen: true, quote: null, confirmingCancel: false, phase: "cancelled" };
    case "failed": {
      const failure = { errorCode: text(event.errorCode), failureStage: text(event.failureStage), creditMessage: text(event.creditMessage) };
      const any = failure.errorCode || failure.failureStage || failure.creditMessage;
      return {
        ...s,
        endSeen: true,
        frozenPercent: storeShown,
        message: text(event.message) ?? "任务处理没有完成，请稍后重试",
        failure: any ? failure : null,
        confirmingCancel: false,
        phase: "error",
      };
    }
    default:
      return s;
  }
}

// A task found running as the page opened is shown as processing at its last reported stage.
function resumeRunningTask(s: NewTaskState, task: TaskRecord | null): NewTaskState {
  if (!task || task.status !== "processing") return s;
  const stage = task.currentStage ?? INITIAL_PROGRESS.stage;
  return {
    ...s,
    runningName: task.inputFilename,
    progress: { stage, percent: Math.max(s.progress.percent, clampPercent(task.progressPercent)), message: "" },
    steps: task.currentStage ? advanceSteps(freshTrack(), task.currentStage) : freshTrack(),
    progressSeen: true,
    phase: "processing",
  };
}

export function newTaskReducer(s: NewTaskState, a: NewTaskAction): NewTaskState {
  switch (a.type) {
    case "event":
      return onEvent({ ...s, restoring: false }, a.event, a.storeShown);
    case "subscribeFailed":
      return { ...s, restoring: false, message: "无法监听任务状态，请重新打开页面", phase: "error" };
    case "runningTask":
      return s.restoring ? resumeRunningTask({ ...s, restoring: false }, a.task) : s;
    case "message":
      return { ...s, message: a.text };
    case "videoChosen":
      return a.path === s.videoPath
        ? { ...s, quote: null }
        : { ...s, videoPath: a.path, quote: null, rosterText: "", rosterOpen: false };
    case "outputChosen":
      return { ...s, outputRoot: a.path, quote: null };
    case "estimateBegin":
      return { ...s, message: "", phase: "estimating" };
    case "estimateDone":
      return { ...s, quote: { ...a.estimate, balance: a.balance, outputRoot: s.outputRoot, videoPath: s.videoPath }, phase: "confirming" };
    case "estimateFailed":
      return { ...s, message: ESTIMATE_FAILED_TEXT, quote: null, phase: "selecting" };
    case "reselect":
      return { ...s, quote: null, message: "", phase: "selecting" };
    case "startBegin":
      return { ...s, busy: true, message: "", phase: "starting" };
    case "startBalance": {
      if (!s.quote) return s;
      const quote = { ...s.quote, balance: a.balance };
      const short = a.balance !== null && a.balance < quote.holdCredits;
      return short ? { ...s, quote, busy: false, phase: "confirming" } : { ...s, quote };
    }
    case "startPrepared":
      return {
        ...s,
        progress: INITIAL_PROGRESS,
        steps: freshTrack(),
        progressSeen: false,
        queue: null,
        failure: null,
        endSeen: false,
        queueSeen: false,
        frozenPercent: null,
      };
    case "startReturned":
      return { ...s, busy: false, phase: s.endSeen || s.queueSeen ? s.phase : "processing" };
    case "startFailed":
      return a.text.startsWith("人物表不合格：")
        ? { ...s, busy: false, message: a.text, rosterOpen: true, phase: "confirming" }
        : { ...s, busy: false, message: a.text, phase: "error" };
    case "openCancel":
      return s.phase === "queued" || s.phase === "processing" ? { ...s, confirmingCancel: true } : s;
    case "closeCancel":
      return { ...s, confirmingCancel: false };
    case "cancelBegin":
      return {
        ...s,
        busy: true,
        message: "",
        confirmingCancel: false,
        frozenPercent: a.storeShown,
        progress: { ...s.progress, message: s.phase === "queued" ? "正在取消排队" : "正在安全取消并释放积分" },
        phase: "cancelling",
      };
    case "cancelFailed":
      return { ...s, busy: false, message: "无法确认任务已取消，请稍后重试", phase: "error" };
    case "cancelReturned":
      return { ...s, busy: false };
    case "reset":
      return initialNewTaskState;
    case "rosterText":
      return { ...s, rosterText: a.text };
    case "rosterToggle":
      return { ...s, rosterOpen: !s.rosterOpen };
    case "topUp":
      return { ...s, topUpOpen: a.open };
  }
}

// ---- derived values ----

export const isLocked = (phase: NewTaskPhase) => ["estimating", "starting", "queued", "processing", "cancelling"].includes(phase);

export function shortageOf(quote: Quote | null): number {
  return quote && quote.balance !== null ? Math.max(0, quote.holdCredits - quote.balance) : 0;
}

export function stoppedStepOf(s: NewTaskState): number | null {
  return s.steps.index ?? stepOfFailureStage(s.failure?.failureStage);
}

export function stepLabelOf(s: NewTaskState): string {
  return s.steps.index === null ? "正在开始" : STAGE_STEPS[s.steps.index - 1];
}

export function queueLabel(queue: NewTaskState["queue"]): string {
  return queue?.confirmed ? `排队中 · 前面还有 ${Math.max(0, queue.queuePosition - 1)} 单` : "排队中";
}

export function waitMinutes(seconds: number): number {
  return Math.max(1, Math.ceil(seconds / 60));
}

/** "{s} 秒" under a minute, "{m} 分钟" on whole minutes, else "{m} 分 {s} 秒". */
export function durationText(seconds: number): string {
  const total = Math.round(seconds);
  if (total < 60) return `${total} 秒`;
  const m = Math.floor(total / 60);
  const s = total % 60;
  return s === 0 ? `${m} 分钟` : `${m} 分 ${s} 秒`;
}

const lastSegment = (path: string) => {
  const parts = path.replace(/\\/g, "/").split("/").filter((p) => p.trim() !== "");
  return (parts[parts.length - 1] ?? "").trim();
};
export const videoFileName = (path: string) => path.replace(/\\/g, "/").split("/").pop()!.trim() || "所选视频";
export const folderName = (path: string) => lastSegment(path) || "所选文件夹";
/** The file name a completion is matched by: the chosen video's, else that of the task found running. */
export const finishedFileName = (s: Pick<NewTaskState, "videoPath" | "runningName">) =>
  s.videoPath ? videoFileName(s.videoPath) : (s.runningName ?? videoFileName(""));
