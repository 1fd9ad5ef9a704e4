// One task's record as the detail and result pages load it: request counters, silent reloads on
// task events, and the finished successor of a running task.
import { useCallback, useEffect, useRef, useState } from "react";
import { findFinishedTask, useFollowTaskEvents, type FolderAnswer, type TaskRecord, type TaskService } from "./taskServices";

export type FolderFailure = Extract<FolderAnswer, { status: "error" }>;

export interface TaskDetailState {
  phase: "loading" | "ready" | "notFound" | "error";
  task: TaskRecord | null;
  notice: { message: string } | null;
  refreshing: boolean;
  updatedAt: number | null;
  successorId: string | null;
}

const initial: TaskDetailState = { phase: "loading", task: null, notice: null, refreshing: false, updatedAt: null, successorId: null };

export function useTaskDetail(service: TaskService, taskId: string) {
  const [state, setState] = useState<TaskDetailState>(initial);
  const request = useRef(0);
  const lastTask = useRef<TaskRecord | null>(null);
  const completedOutputDir = useRef<string | null>(null);

  const load = useCallback(
    async (silent: boolean) => {
      const mine = ++request.current;
      if (!silent)
        setState((s) => (s.task ? { ...s, phase: "ready", notice: null, refreshing: true } : { ...s, phase: "loading", notice: null }));
      const answer = await service.get(taskId);
      if (mine !== request.current) return;
      if (answer.status === "ready") {
        lastTask.current = answer.task;
        setState({ phase: "ready", task: answer.task, notice: null, refreshing: false, updatedAt: Date.now(), successorId: null });
        return;
      }
      if (answer.status === "notFound") {
        const last = lastTask.current;
        if (last?.status === "processing") {
          const list = await service.list();
          if (mine !== request.current) return;
          const found =
            list.status === "ready"
              ? findFinishedTask(list.tasks, { outputDir: completedOutputDir.current, inputFilename: last.inputFilename }, ["success", "failed"])
              : null;
          if (found) {
            setState((s) => ({ ...s, successorId: found.id, refreshing: false }));
            return;
          }
        }
        setState({ ...initial, phase: "notFound" });
        return;
      }
      setState((s) => {
        if (silent) return { ...s, refreshing: false };
        if (s.task) return { ...s, phase: "ready", notice: { message: answer.message }, refreshing: false };
        return { ...initial, phase: "error" };
      });
    },
    [service, taskId],
  );

  useEffect(() => {
    lastTask.current = null;
    completedOutputDir.current = null;
    void load(false);
  }, [load]);

  const live = useFollowTaskEvents(
    service,
    () => void load(true),
    (event) => {
      if (event?.type === "completed") completedOutputDir.current = event.outputDir;
    },
  );
  return { state, load, live };
}

/** Opening the product folder: one at a time, its failure shown until the next try. */
export function useOpenFolder(service: TaskService) {
  const [opening, setOpening] = useState(false);
  const [error, setError] = useState<FolderFailure | null>(null);
  const busy = useRef(false);
  const open = async (path: string | null) => {
    if (!path || busy.current) return;
    busy.current = true;
    setOpening(true);
    setError(null);
    const answer = await service.openResultFolder(path);
    busy.current = false;
    setOpening(false);
    if (answer.status === "error") setError(answer);
  };
  return { opening, error, open };
}
