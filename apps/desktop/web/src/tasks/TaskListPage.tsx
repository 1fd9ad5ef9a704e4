import { useCallback, useEffect, useRef, useState } from "react";
import { Link, useLocation, useSearchParams } from "react-router-dom";
import { Button, EmptyState, ErrorState, LoadingState, PageHeader, StatusBadge } from "../app/components";
import { mergeTaskPercent, progressStore, currentStepLabel } from "./progress";
import { taskService as defaultService, useFollowTaskEvents, type TaskRecord, type TaskService } from "./taskServices";
import { useProgressReading } from "./widgets";

const timeFormat = new Intl.DateTimeFormat("zh-CN", { year: "numeric", month: "long", day: "numeric", hour: "2-digit", minute: "2-digit", hourCycle: "h23" });

export function formatTaskTime(value: string | null): string {
  if (!value) return "";
  const date = new Date(value);
  return Number.isNaN(date.getTime()) ? "" : timeFormat.format(date);
}

export const TASK_FILTERS = [
  { value: "all", label: "全部" },
  { value: "processing", label: "处理中" },
  { value: "completed", label: "已完成" },
  { value: "failed", label: "失败" },
] as const;
export type TaskFilter = "all" | "processing" | "completed" | "failed" | "needs-attention";

export function taskFilterOf(value: string | null): TaskFilter {
  return value === "processing" || value === "completed" || value === "failed" || value === "needs-attention" ? value : "all";
}

export function passesFilter(task: TaskRecord, filter: TaskFilter): boolean {
  switch (filter) {
    case "all":
      return true;
    case "processing":
      return task.status === "queued" || task.status === "processing";
    case "completed":
      return task.status === "success";
    case "failed":
      return task.status === "failed";
    default:
      return false;
  }
}

/** A running task's percentage: reported to the store as a snapshot, drawn merged with the store's curve. */
export function useRunningPercent(percent: number | null) {
  const reading = useProgressReading();
  useEffect(() => {
    if (percent !== null) progressStore.reportProgress(percent, "snapshot");
  }, [percent]);
  return { reading, merged: percent === null ? null : mergeTaskPercent(reading, percent) };
}

function RunningPercent({ percent }: { percent: number }) {
  const { merged } = useRunningPercent(percent);
  return <span className="task-row-percent">{Math.round(merged!.shown)}%</span>;
}

type ListState = { phase: "loading" | "ready" | "error"; tasks: TaskRecord[]; notice: { message: string } | null; refreshing: boolean };

export function TaskListPage({ service = defaultService }: { service?: TaskService }) {
  const location = useLocation();
  const [params] = useSearchParams();
  const filter = taskFilterOf(params.get("filter"));
  const [state, setState] = useState<ListState>({ phase: "loading", tasks: [], notice: null, refreshing: false });
  const request = useRef(0);

  const load = useCallback(
    async (silent: boolean) => {
      const mine = ++request.current;
      if (!silent)
        setState((s) => (s.tasks.length > 0 ? { ...s, phase: "ready", notice: null, refreshing: true } : { ...s, phase: "loading", notice: null }));
      const answer = await service.list();
      if (mine !== request.current) return;
      if (answer.status === "ready") {
        setState({ phase: "ready", tasks: answer.tasks, notice: null, refreshing: false });
        return;
      }
      setState((s) => {
        if (silent) return { ...s, refreshing: false };
        if (s.tasks.length > 0) return { ...s, phase: "ready", notice: { message: answer.message }, refreshing: false };
        return { phase: "error", tasks: [], notice: null, refreshing: false };
      });
    },
    [service],
  );

  useEffect(() => {
    void load(false);
  }, [load]);
  useFollowTaskEvents(service, () => void load(true));

  const completedNotice = (location.state as { taskNotice?: string } | null)?.taskNotice === "completed";
  const shown = state.tasks.filter((t) => passesFilter(t, filter));
  const from = location.pathname + location.search;

  return (
    <>
      <PageHeader eyebrow="Tasks" title="任务" description="这台电脑上做过的任务都在这里。" />
      <div className="task-toolbar">
        <nav aria-label="任务筛选" className="task-filters">
          {TASK_FILTERS.map((f) => (
            <Link key={f.value} to={f.value === "all" ? "/tasks" : `/tasks?filter=${f.value}`} aria-current={filter === f.value ? "page" : undefined} className="task-filter">
              {f.label}
            </Link>
          ))}
        </nav>
        <Button variant="quiet" size="small" loading={state.refreshing} loadingLabel="正在刷新" onClick={() => void load(false)}>
          刷新
        </Button>
      </div>
      {completedNotice && (
        <p className="inline-notice" role="status">
          处理完成，已刷新本机任务历史。
        </p>
      )}
      {state.notice && (
        <div className="alert alert-warning" role="alert">
          <span>{state.notice.message}，以下保留上次已读取的历史。</span>
          <Button variant="quiet" size="small" onClick={() => void load(false)}>
            重试
          </Button>
        </div>
      )}
      {state.phase === "loading" && <LoadingState message="正在读取本机任务历史" />}
      {state.phase === "error" && <ErrorState title="无法读取本机任务历史" description="请检查本机任务记录是否可读，然后重试。" onRetry={() => void load(false)} />}
      {state.phase === "ready" && state.tasks.length === 0 && <EmptyState title="还没有任务历史" description="完成或失败的本机处理记录会显示在这里。" />}
      {state.phase === "ready" && state.tasks.length > 0 && shown.length === 0 && (
        <EmptyState title="这个筛选下没有任务" description="可以切换到其他筛选查看本机历史。" />
      )}
      {state.phase === "ready" && shown.length > 0 && (
        <>
          <ol className="task-list" aria-label="任务历史">
            {shown.map((task) => (
              <li key={task.id}>
                <Link className="task-row" to={`/tasks/${encodeURIComponent(task.id)}`} state={{ from }}>
                  <div className="task-row-main">
                    <span className="task-row-title">
                      <strong>{task.inputFilename ?? "任务记录"}</strong>
                      <StatusBadge label={task.presentation.label} tone={task.presentation.tone} />
                    </span>
                    <span className="task-row-description">{task.presentation.listDescription}</span>
                  </div>
                  <div className="task-row-side">
                    {task.status === "processing" && task.currentStage && <span className="task-row-step">{currentStepLabel(task.currentStage)}</span>}
                    {task.status === "processing" && task.progressPercent !== null && <RunningPercent percent={task.progressPercent} />}
                    {formatTaskTime(task.finishedAt) && (
                      <span className="task-row-time">
                        {task.status === "success" ? "完成于" : "结束于"} <time dateTime={task.finishedAt!}>{formatTaskTime(task.finishedAt)}</time>
                      </span>
                    )}
                  </div>
                </Link>
              </li>
            ))}
          </ol>
          <p className="task-list-end">已显示全部本机任务历史</p>
        </>
      )}
    </>
  );
}
