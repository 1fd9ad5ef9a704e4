import { useEffect, useState } from "react";
import { Link, useLocation, useNavigate, useParams } from "react-router-dom";
import { Button, EmptyState, ErrorState, LoadingState, PageHeader, Surface } from "../app/components";
import { currentStepLabel } from "./progress";
import { formatTaskTime, useRunningPercent } from "./TaskListPage";
import { taskService as defaultService, type TaskRecord, type TaskService } from "./taskServices";
import { useOpenFolder, useTaskDetail } from "./useTaskDetail";
import { FolderFailureNotice, TaskProgressBar } from "./widgets";

const FRESH_MS = 90_000;
const FRESH_CHECK_MS = 15_000;

function useJustUpdated(updatedAt: number | null) {
  const [now, setNow] = useState(() => Date.now());
  useEffect(() => {
    setNow(Date.now());
    const timer = setInterval(() => setNow(Date.now()), FRESH_CHECK_MS);
    return () => clearInterval(timer);
  }, [updatedAt]);
  return updatedAt !== null && now - updatedAt < FRESH_MS;
}

function RunningProgress({ task }: { task: TaskRecord }) {
  const { reading, merged } = useRunningPercent(task.progressPercent);
  return (
    <>
      {merged && <p className="detail-percent">{Math.round(merged.shown)}%</p>}
      <TaskProgressBar percent={merged ? Math.round(merged.shown) : 0} fillPercent={merged?.fill ?? 0} />
      {reading.phase === "running" && reading.parked && <p className="slow-note">这一步比平常久，还在跑</p>}
    </>
  );
}

export function TaskDetailPage({ service = defaultService }: { service?: TaskService }) {
  const { taskId = "" } = useParams();
  const location = useLocation();
  const navigate = useNavigate();
  const { state, load, live } = useTaskDetail(service, taskId);
  const folder = useOpenFolder(service);
  const justUpdated = useJustUpdated(state.updatedAt);

  useEffect(() => {
    if (state.successorId && state.successorId !== taskId)
      navigate(`/tasks/${encodeURIComponent(state.successorId)}`, { replace: true, state: location.state });
  }, [state.successorId, taskId, navigate, location.state]);

  const from = (location.state as { from?: unknown } | null)?.from;
  const back = typeof from === "string" && from.startsWith("/tasks") ? from : "/tasks";
  const task = state.task;

  if (!task)
    return (
      <>
        <PageHeader eyebrow="Task" title="任务详情" backTo={back} backLabel="返回任务列表" />
        {state.phase === "loading" && <LoadingState message="正在打开这项任务" />}
        {state.phase === "notFound" && <ErrorState title="没有找到这个任务" description="这台电脑上没有这项任务的记录。" />}
        {state.phase === "error" && <ErrorState title="打不开这项任务" description="这台电脑上的任务记录读不出来。点「重试」再试一次。" onRetry={() => void load(false)} />}
      </>
    );

  const processing = task.status === "processing";
  const time = formatTaskTime(task.finishedAt);
  return (
    <>
      <PageHeader
        eyebrow="Task"
        title={task.inputFilename ?? "任务详情"}
        backTo={back}
        backLabel="返回任务列表"
        actions={
          processing && live ? undefined : (
            <Button variant="quiet" size="small" loading={state.refreshing} loadingLabel="正在刷新" onClick={() => void load(false)}>
              刷新
            </Button>
          )
        }
      />
      {state.notice && (
        <div className="alert alert-warning" role="alert">
          <span>{state.notice.message}，以下保留上次已读取的详情。</span>
          <Button variant="quiet" size="small" onClick={() => void load(false)}>
            重试
          </Button>
        </div>
      )}
      <Surface className="page-section">
        <p className="eyebrow">当前状态</p>
        <h2 className={`task-status-${task.presentation.tone}`}>{task.presentation.label}</h2>
        <p>{task.presentation.description}</p>
        {task.status === "success" && (
          <div className="topup-actions">
            {task.outputDirectory && (
              <Button variant="quiet" loading={folder.opening} loadingLabel="正在打开" onClick={() => void folder.open(task.outputDirectory)}>
                打开成品文件夹
              </Button>
            )}
            <Link className="button button-primary button-medium" to={`/tasks/${encodeURIComponent(task.id)}/result`}>
              查看角色与台词
            </Link>
          </div>
        )}
        {folder.error && <FolderFailureNotice failure={folder.error} />}
      </Surface>
      {processing && (
        <Surface className="page-section">
          <h2>处理进度</h2>
          <RunningProgress task={task} />
          {currentStepLabel(task.currentStage) && <p>{currentStepLabel(task.currentStage)}</p>}
          {live && justUpdated && <p className="muted">刚刚更新</p>}
        </Surface>
      )}
      {task.errorSummary && (
        <Surface tone="soft" className="page-section">
          <h2>失败原因</h2>
          <p>{task.errorSummary}</p>
        </Surface>
      )}
      <Surface className="page-section">
        <h2>任务信息</h2>
        <dl className="facts">
          {task.inputFilename && (
            <div>
              <dt>输入文件</dt>
              <dd>{task.inputFilename}</dd>
            </div>
          )}
          {time && (
            <div>
              <dt>{task.status === "success" ? "完成时间" : "结束时间"}</dt>
              <dd>
                <time dateTime={task.finishedAt!}>{time}</time>
              </dd>
            </div>
          )}
        </dl>
        <details className="tech-info">
          <summary>技术信息</summary>
          <p>
            任务编号 <code>{task.id}</code>
          </p>
        </details>
      </Surface>
    </>
  );
}

export function ReviewPlaceholderPage() {
  const { taskId = "" } = useParams();
  return (
    <>
      <PageHeader eyebrow="Review" title="任务审核" description="角色聚合审核将在后续切片接入。" backTo={`/tasks/${taskId}`} backLabel="返回任务详情" />
      <Surface className="page-section placeholder-panel">
        <EmptyState title="审核能力尚未接入" description="本轮不读取或提交角色确认数据。" />
      </Surface>
    </>
  );
}
