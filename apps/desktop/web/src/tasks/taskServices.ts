// The task pages' only way to the desktop's task commands: thin bridges, then services that check
// and clean every reply and word every failure for the user.
import { useEffect, useRef, useState } from "react";
import { invoke, listenEvent } from "../bridge/invoke";
import { rosterRejection } from "./characterList";

export const TASK_EVENT_CHANNEL = "velmora://task";
export const LIVE_REFRESH_MIN_MS = 1000;

export type TaskStatus = "queued" | "processing" | "success" | "failed";

export interface TaskPresentation {
  label: string;
  description: string;
  listDescription: string;
  tone: "queued" | "processing" | "success" | "danger";
}

export const TASK_PRESENTATIONS: Readonly<Record<TaskStatus, TaskPresentation>> = {
  queued: {
    label: "排队中",
    description: "还没开始，在排队。轮到了就会自动开始。",
    listDescription: "还没开始，在排队。轮到了就会自动开始。",
    tone: "queued",
  },
  processing: {
    label: "处理中",
    description: "还没做完。下面的进度会自己往前走，不用点「刷新」。",
    listDescription: "还没做完。进度会自己往前走。",
    tone: "processing",
  },
  success: { label: "已完成", description: "做完了。下面的按钮可以看结果。", listDescription: "做完了。点开这一行看结果。", tone: "success" },
  failed: {
    label: "处理失败",
    description: "没做完。可以到「新建任务」重新试一次。",
    listDescription: "没做完。可以到「新建任务」重新试一次。",
    tone: "danger",
  },
};

export interface TaskRecord {
  id: string;
  inputFilename: string | null;
  status: TaskStatus;
  presentation: TaskPresentation;
  finishedAt: string | null;
  outputDirectory: string | null;
  errorSummary: string | null;
  currentStage: string | null;
  progressPercent: number | null;
}

export type TaskEvent =
  | { type: "queued"; jobId: string; queuePosition: number; estimatedWaitSeconds: number }
  | { type: "queueConfirming"; jobId: string }
  | { type: "progress"; stage: string; percent: number; message: string }
  | { type: "completed"; outputDir: string; files: string[] }
  | { type: "failed"; message: string; diagnostic: string; errorCode?: string; failureStage?: string; creditMessage?: string }
  | { type: "cancelled" };

export type Unsubscribe = () => void | Promise<void>;
export type TaskEventListener = (event: TaskEvent) => void;

export interface StartRequest {
  videoPath: string;
  outputRoot: string;
  expectedHoldCredits: number;
  durationSeconds: number;
  charactersJson?: string;
}

export interface Estimate {
  durationSeconds: number;
  billedMinutes: number;
  priceCreditsPerMin: number;
  holdCredits: number;
}

export type LiveBalance = { status: "ready"; credits: number } | { status: "unavailable" } | { status: "expired" };

/** Trimmed, white space runs made one space, cut to `max` UTF-16 units without leaving half a surrogate pair. */
export function cleanText(value: unknown, max: number): string | null {
  if (typeof value !== "string") return null;
  let text = value.trim().replace(/\s+/g, " ");
  if (text.length > max) {
    text = text.slice(0, max);
    const last = text.charCodeAt(text.length - 1);
    if (last >= 0xd800 && last <= 0xdbff) text = text.slice(0, -1);
  }
  return text === "" ? null : text;
}

const isTaskStatus = (v: unknown): v is TaskStatus => v === "queued" || v === "processing" || v === "success" || v === "failed";
const asRecord = (v: unknown): Record<string, unknown> | null => (v && typeof v === "object" && !Array.isArray(v) ? (v as Record<string, unknown>) : null);

/** A page record from the desktop's task summary; null when its id or status is unusable. */
export function normalizeTask(summary: unknown): TaskRecord | null {
  const s = asRecord(summary);
  if (!s) return null;
  const id = cleanText(s.taskId, 128);
  if (!id || !isTaskStatus(s.status)) return null;
  const status = s.status;
  const cleanedName = cleanText(s.inputFilename, 255);
  const baseName = cleanedName === null ? null : cleanedName.slice(Math.max(cleanedName.lastIndexOf("/"), cleanedName.lastIndexOf("\\")) + 1);
  const finished = cleanText(s.finishedAt, 64);
  const out = s.outputDirectory;
  const percent = s.progressPercent;
  return {
    id,
    inputFilename: baseName ? baseName : null,
    status,
    presentation: TASK_PRESENTATIONS[status],
    finishedAt: finished !== null && !Number.isNaN(Date.parse(finished)) ? finished : null,
    outputDirectory: typeof out === "string" && out.length >= 1 && out.length <= 4096 ? out : null,
    errorSummary: cleanText(s.errorSummary, 300),
    currentStage: cleanText(s.currentStage, 120),
    progressPercent:
      status === "processing" && typeof percent === "number" && Number.isFinite(percent) && percent >= 0 && percent <= 100 ? percent : null,
  };
}

// ---- bridges ----

export interface TaskCreationBridge {
  getSession(): Promise<unknown>;
  selectVideo(): Promise<string | null>;
  selectOutput(): Promise<string | null>;
  estimate(videoPath: string): Promise<unknown>;
  start(request: StartRequest): Promise<unknown>;
  cancel(): Promise<unknown>;
  openFolder(path: string): Promise<unknown>;
  subscribe?(listener: TaskEventListener): Promise<Unsubscribe>;
}

const chosenPath = (answer: unknown) => (typeof answer === "string" ? answer : null);

async function subscribeTaskEvents(listener: TaskEventListener): Promise<Unsubscribe> {
  return listenEvent<TaskEvent>(TASK_EVENT_CHANNEL, listener);
}

export const taskCreationBridge: TaskCreationBridge = {
  getSession: () => invoke("session_status"),
  selectVideo: async () =>
    chosenPath(
      await invoke("plugin:dialog|open", {
        options: { multiple: false, directory: false, filters: [{ name: "视频", extensions: ["mp4", "mov", "mkv"] }] },
      }),
    ),
  selectOutput: async () => chosenPath(await invoke("plugin:dialog|open", { options: { multiple: false, directory: true } })),
  estimate: (videoPath) => invoke("estimate_credits", { videoPath }),
  start: (request) => invoke("start_processing", { request }),
  cancel: () => invoke("cancel_processing"),
  openFolder: (path) => invoke("open_result_folder", { path }),
  subscribe: subscribeTaskEvents,
};

export interface TaskHistoryBridge {
  list(): Promise<unknown>;
  get(taskId: string): Promise<unknown>;
  openFolder(path: string): Promise<unknown>;
  readScriptView(taskId: string): Promise<unknown>;
  subscribe?(listener: TaskEventListener): Promise<Unsubscribe>;
}

export const taskHistoryBridge: TaskHistoryBridge = {
  list: () => invoke("list_user_tasks"),
  get: (taskId) => invoke("get_user_task", { taskId }),
  openFolder: (path) => invoke("open_result_folder", { path }),
  readScriptView: (taskId) => invoke("get_task_script_view", { taskId }),
  subscribe: subscribeTaskEvents,
};

// ---- services ----

export interface TaskCreationService {
  selectVideo(): Promise<string | null>;
  selectOutput(): Promise<string | null>;
  estimate(videoPath: string): Promise<Estimate>;
  getBalance(): Promise<LiveBalance>;
  start(request: StartRequest): Promise<void>;
  cancel(): Promise<void>;
  subscribe?(listener: TaskEventListener): Promise<Unsubscribe>;
}

const isWholeAtLeastOne = (v: unknown): v is number => typeof v === "number" && Number.isSafeInteger(v) && v >= 1;

export const ESTIMATE_FAILED = "无法获取费用估算，请检查视频和网络后重试";
export const START_FAILED = "无法开始处理，请稍后重试";
export const CANCEL_FAILED = "无法确认任务已取消，请稍后重试";

export function createTaskCreationService(bridge: TaskCreationBridge): TaskCreationService {
  const service: TaskCreationService = {
    selectVideo: () => bridge.selectVideo(),
    selectOutput: () => bridge.selectOutput(),
    async estimate(videoPath) {
      let reply: Record<string, unknown> | null;
      try {
        reply = asRecord(await bridge.estimate(videoPath));
      } catch {
        throw ESTIMATE_FAILED;
      }
      const d = reply?.durationSeconds;
      if (
        !reply ||
        typeof d !== "number" ||
        !Number.isFinite(d) ||
        d <= 0 ||
        !isWholeAtLeastOne(reply.billedMinutes) ||
        !isWholeAtLeastOne(reply.priceCreditsPerMin) ||
        !isWholeAtLeastOne(reply.holdCredits)
      )
        throw ESTIMATE_FAILED;
      return { durationSeconds: d, billedMinutes: reply.billedMinutes, priceCreditsPerMin: reply.priceCreditsPerMin, holdCredits: reply.holdCredits };
    },
    async getBalance() {
      let session: Record<string, unknown> | null;
      try {
        session = asRecord(await bridge.getSession());
      } catch {
        return { status: "unavailable" };
      }
      if (!session || session.authenticated !== true) return { status: "expired" };
      const credits = session.credits;
      if (credits === null || session.creditsStale === true || typeof credits !== "number" || !Number.isSafeInteger(credits) || credits < 0)
        return { status: "unavailable" };
      return { status: "ready", credits };
    },
    async start(request) {
      try {
        await bridge.start(request);
      } catch (failure) {
        throw rosterRejection(failure) ?? START_FAILED;
      }
    },
    async cancel() {
      try {
        await bridge.cancel();
      } catch {
        throw CANCEL_FAILED;
      }
    },
  };
  if (bridge.subscribe) service.subscribe = bridge.subscribe.bind(bridge);
  return service;
}

export interface ScriptCharacter {
  name: string;
  aliases: string[];
  lineCount: number;
}
export interface ScriptDialogue {
  dialogueId: string;
  speaker: string;
  text: string;
  attribution: "review" | "unknown" | "named";
  shotId: string;
}

export type TaskListAnswer = { status: "ready"; tasks: TaskRecord[] } | { status: "error"; message: string };
export type TaskAnswer = { status: "ready"; task: TaskRecord } | { status: "notFound" } | { status: "error"; message: string };
/** `folder` is set when the folder exists but nothing on this computer can open folders: the page shows it to copy. */
export type FolderAnswer = { status: "success" } | { status: "error"; message: string; folder?: string };

/** The desktop's answer when the folder exists and no program to open folders is installed. */
export const NO_FOLDER_OPENER = "NO_FOLDER_OPENER";
export const noFolderOpenerText = (folder: string) => `未找到可以打开文件夹的程序。成品文件夹：${folder}`;
export type ScriptViewAnswer =
  | { status: "ready"; characters: ScriptCharacter[]; dialogues: ScriptDialogue[] }
  | { status: "empty"; message: string }
  | { status: "notCompleted"; message: string }
  | { status: "notFound" }
  | { status: "error"; message: string };

export interface TaskService {
  list(): Promise<TaskListAnswer>;
  get(taskId: string): Promise<TaskAnswer>;
  openResultFolder(path: unknown): Promise<FolderAnswer>;
  loadScriptView(taskId: string): Promise<ScriptViewAnswer>;
  subscribe?(listener: TaskEventListener): Promise<Unsubscribe>;
}

const UNKNOWN_SPEAKERS = new Set(["[待确认]", "待确认", "[未知]", "[未识别]"]);
const SCRIPT_VIEW_FAILED = "无法读取这台电脑上的角色和台词";
const SCRIPT_VIEW_MALFORMED = "角色和台词格式无法识别";

function scriptCharacter(value: unknown): ScriptCharacter | null {
  const c = asRecord(value);
  const name = c ? cleanText(c.name, 80) : null;
  if (!c || !name) return null;
  const aliases = Array.isArray(c.aliases)
    ? c.aliases.map((a) => cleanText(a, 80)).filter((a): a is string => a !== null && a !== name)
    : [];
  const count = c.lineCount;
  return { name, aliases, lineCount: typeof count === "number" && Number.isFinite(count) && count >= 0 ? Math.floor(count) : 0 };
}

function scriptDialogue(value: unknown): ScriptDialogue | null {
  const l = asRecord(value);
  if (!l || typeof l.text !== "string") return null;
  const text = l.text.replace(/\s+/g, " ").trim().slice(0, 400);
  if (!text) return null;
  const speaker = cleanText(l.speaker, 80) ?? "[待确认]";
  const given = l.attribution;
  const attribution =
    given === "review" || given === "unknown" || given === "named" ? given : UNKNOWN_SPEAKERS.has(speaker) ? "unknown" : "named";
  return { dialogueId: cleanText(l.dialogueId, 128) ?? "", speaker, text, attribution, shotId: cleanText(l.shotId, 64) ?? "" };
}

export function createTaskService(bridge: TaskHistoryBridge): TaskService {
  const service: TaskService = {
    async list() {
      const failed = { status: "error" as const, message: "无法读取这台电脑上的任务历史" };
      let reply: Record<string, unknown> | null;
      try {
        reply = asRecord(await bridge.list());
      } catch {
        return failed;
      }
      if (!reply || reply.state !== "success") return failed;
      const summaries = Array.isArray(reply.tasks) ? reply.tasks : null;
      if (!summaries) return { status: "error", message: "本机任务历史格式无法识别" };
      const tasks: TaskRecord[] = [];
      for (const s of summaries) {
        const task = normalizeTask(s);
        if (!task) return { status: "error", message: "本机任务历史格式无法识别" };
        tasks.push(task);
      }
      return { status: "ready", tasks };
    },
    async get(taskId) {
      const id = cleanText(taskId, 128);
      if (!id) return { status: "notFound" };
      const failed = { status: "error" as const, message: "无法读取这台电脑上的任务详情" };
      let reply: Record<string, unknown> | null;
      try {
        reply = asRecord(await bridge.get(id));
      } catch {
        return failed;
      }
      if (reply?.state === "notFound") return { status: "notFound" };
      if (!reply || reply.state !== "success" || reply.task === null || reply.task === undefined) return failed;
      const task = normalizeTask(reply.task);
      return task ? { status: "ready", task } : { status: "error", message: "本机任务详情格式无法识别" };
    },
    async openResultFolder(path) {
      if (typeof path !== "string" || path.length < 1 || path.length > 4096) return { status: "error", message: "这项历史记录没有可用的成品文件夹" };
      try {
        await bridge.openFolder(path);
        return { status: "success" };
      } catch (failure) {
        if (failure === NO_FOLDER_OPENER) return { status: "error", message: noFolderOpenerText(path), folder: path };
        return { status: "error", message: "成品文件夹已移动或无法打开" };
      }
    },
    async loadScriptView(taskId) {
      const id = cleanText(taskId, 128);
      if (!id) return { status: "notFound" };
      let reply: Record<string, unknown> | null;
      try {
        reply = asRecord(await bridge.readScriptView(id));
      } catch {
        return { status: "error", message: SCRIPT_VIEW_FAILED };
      }
      if (reply?.state === "notFound") return { status: "notFound" };
      if (!reply || reply.state !== "success") return { status: "error", message: SCRIPT_VIEW_FAILED };
      if (reply.availability === "notCompleted") return { status: "notCompleted", message: "任务尚未完成，没有可展示的角色和台词。" };
      if (reply.availability === "missingArtifacts") return { status: "empty", message: "成品工作目录里没有角色名册或台词归属文件。" };
      const rawCharacters = Array.isArray(reply.characters) ? reply.characters : [];
      const rawDialogues = Array.isArray(reply.dialogues) ? reply.dialogues : [];
      const characters: ScriptCharacter[] = [];
      for (const c of rawCharacters) {
        const character = scriptCharacter(c);
        if (!character) return { status: "error", message: SCRIPT_VIEW_MALFORMED };
        characters.push(character);
      }
      const dialogues: ScriptDialogue[] = [];
      for (const l of rawDialogues) {
        const line = scriptDialogue(l);
        if (!line) return { status: "error", message: SCRIPT_VIEW_MALFORMED };
        dialogues.push(line);
      }
      if (characters.length === 0 && dialogues.length === 0) return { status: "empty", message: "这份成品里没有识别到角色或台词。" };
      return { status: "ready", characters, dialogues };
    },
  };
  if (bridge.subscribe) service.subscribe = bridge.subscribe.bind(bridge);
  return service;
}

export const taskCreationService = createTaskCreationService(taskCreationBridge);
export const taskService = createTaskService(taskHistoryBridge);

// ---- shared operations ----

const folderKey = (path: string) => path.trim().replace(/\\/g, "/").replace(/\/+$/, "");
const timeOf = (t: string | null) => {
  const ms = t === null ? NaN : Date.parse(t);
  return Number.isNaN(ms) ? -Infinity : ms;
};

/** The finished task a completion belongs to: by product folder first, else the latest of that input file. */
export function findFinishedTask(
  tasks: readonly TaskRecord[],
  target: { outputDir?: string | null; inputFilename?: string | null },
  statuses: readonly TaskStatus[] = ["success", "failed"],
): TaskRecord | null {
  const kept = tasks.filter((t) => statuses.includes(t.status));
  const dir = (target.outputDir ?? "").trim();
  if (dir !== "") {
    const key = folderKey(dir);
    const byFolder = kept.find((t) => t.outputDirectory !== null && folderKey(t.outputDirectory) === key);
    if (byFolder) return byFolder;
  }
  const name = (target.inputFilename ?? "").trim();
  if (name === "") return null;
  let best: TaskRecord | null = null;
  for (const t of kept) {
    if (t.inputFilename !== name) continue;
    if (best === null || timeOf(t.finishedAt) > timeOf(best.finishedAt)) best = t;
  }
  return best;
}

export interface TaskEventSource {
  subscribe?(listener: TaskEventListener): Promise<Unsubscribe>;
}

/**
 * Follows the task events until the returned stop function runs: every non-progress event refreshes
 * at once; progress events refresh at most once per LIVE_REFRESH_MIN_MS, the rest folded into one
 * scheduled call. `handlers()` is read on every event, so the latest callbacks are the ones called.
 * Returns null when the service has no events (the page is not live).
 */
export function followTaskEvents(
  service: TaskEventSource,
  handlers: () => { onChange: () => void; onEvent?: (event: TaskEvent) => void },
): (() => void) | null {
  if (!service.subscribe) return null;
  let active = true;
  let lastCall = -Infinity;
  let pending: ReturnType<typeof setTimeout> | null = null;
  let unsubscribe: Unsubscribe | null = null;
  const call = () => {
    lastCall = Date.now();
    handlers().onChange();
  };
  const cancelPending = () => {
    if (pending !== null) clearTimeout(pending);
    pending = null;
  };
  service
    .subscribe((event) => {
      if (!active) return;
      handlers().onEvent?.(event);
      if (!active) return;
      if (!event || event.type !== "progress") {
        cancelPending();
        call();
        return;
      }
      const since = Date.now() - lastCall;
      if (since >= LIVE_REFRESH_MIN_MS) {
        cancelPending();
        call();
      } else if (pending === null) {
        pending = setTimeout(() => {
          pending = null;
          if (active) call();
        }, LIVE_REFRESH_MIN_MS - since);
      }
    })
    .then(
      (stop) => {
        if (active) unsubscribe = stop;
        else void Promise.resolve(stop()).catch(() => undefined);
      },
      () => undefined,
    );
  return () => {
    active = false;
    cancelPending();
    if (unsubscribe) void Promise.resolve(unsubscribe()).catch(() => undefined);
  };
}

/** followTaskEvents for a page: follows while mounted; answers whether the page is live. */
export function useFollowTaskEvents(service: TaskEventSource, onChange: () => void, onEvent?: (event: TaskEvent) => void): boolean {
  const latest = useRef({ onChange, onEvent });
  latest.current = { onChange, onEvent };
  const [live] = useState(() => typeof service.subscribe === "function");
  useEffect(() => followTaskEvents(service, () => latest.current) ?? undefined, [service]);
  return live;
}
