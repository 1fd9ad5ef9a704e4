import { useCallback, useEffect, useReducer, useRef } from "react";
import { Link, useNavigate } from "react-router-dom";
import { Button, EmptyState, PageHeader, StatusBadge, Surface } from "../app/components";
import { useAuth } from "../session/AuthProvider";
import { TopupDialog } from "../topup/TopupDialog";
import type { TopupService } from "../topup/topupService";
import { firstIssueText, parseCharacterList, rosterToggleLabel } from "./characterList";
import { errorCodeText } from "./errorCodes";
import {
  durationText,
  finishedFileName,
  folderName,
  isLocked,
  newTaskReducer,
  openingNewTaskState,
  queueLabel,
  shortageOf,
  stepLabelOf,
  stoppedStepOf,
  videoFileName,
  waitMinutes,
} from "./newTaskState";
import { ensureNotificationPermission } from "./notifications";
import { progressStore, STAGE_STEPS } from "./progress";
import {
  findFinishedTask,
  taskCreationService as defaultCreation,
  taskService as defaultTasks,
  type TaskCreationService,
  type TaskEvent,
  type TaskService,
} from "./taskServices";
import { ProgressTrough, StepList, useProgressReading } from "./widgets";

export function NewTaskPage({
  service = defaultCreation,
  taskService = defaultTasks,
  topupService,
}: {
  service?: TaskCreationService;
  taskService?: TaskService;
  topupService?: TopupService;
}) {
  const [s, dispatch] = useReducer(newTaskReducer, openingNewTaskState);
  const { expireSession } = useAuth();
  const navigate = useNavigate();
  const reading = useProgressReading();
  const mounted = useRef(true);
  const latest = useRef(s);
  latest.current = s;
  const keepButton = useRef<HTMLButtonElement>(null);
  const cancelButton = useRef<HTMLButtonElement>(null);

  const completionNavigation = useCallback(
    async (outputDir: string) => {
      const answer = await taskService.list();
      if (!mounted.current) return;
      const found =
        answer.status === "ready"
          ? findFinishedTask(answer.tasks, { outputDir, inputFilename: finishedFileName(latest.current) }, ["success"])
          : null;
      navigate(found ? `/tasks/${encodeURIComponent(found.id)}/result` : "/tasks", { replace: true, state: { taskNotice: "completed" } });
    },
    [navigate, taskService],
  );

  useEffect(() => {
    mounted.current = true;
    let active = true;
    let stop: (() => void | Promise<void>) | null = null;
    // Listening first, then the list: a task that ends in between still reaches the page as an event.
    const lookForRunningTask = async () => {
      const answer = await taskService.list();
      if (!active) return;
      const running = answer.status === "ready" ? (answer.tasks.find((t) => t.status === "processing") ?? null) : null;
      dispatch({ type: "runningTask", task: running });
    };
    if (!service.subscribe) {
      void lookForRunningTask();
      return () => {
        active = false;
        mounted.current = false;
      };
    }
    service
      .subscribe((event: TaskEvent) => {
        if (!active) return;
        progressStore.routeTaskEvent(event);
        dispatch({ type: "event", event, storeShown: progressStore.readProgress().shown });
        if (event?.type === "completed") void completionNavigation(event.outputDir);
      })
      .then(
        (f) => {
          if (!active) return void Promise.resolve().then(f).catch(() => undefined);
          stop = f;
          void lookForRunningTask();
        },
        () => active && dispatch({ type: "subscribeFailed" }),
      );
    return () => {
      active = false;
      mounted.current = false;
      if (stop) void Promise.resolve().then(stop).catch(() => undefined);
    };
  }, [service, taskService, completionNavigation]);

  const roster = parseCharacterList(s.rosterText);
  const shortage = shortageOf(s.quote);
  const balanceUnknown = s.quote !== null && s.quote.balance === null;
  const locked = isLocked(s.phase);
  const stepLabel = stepLabelOf(s);
  const stoppedStep = stoppedStepOf(s);
  const stoppedLabel = stoppedStep === null ? null : STAGE_STEPS[stoppedStep - 1];
  const frozen = s.phase === "cancelling" || s.phase === "error";
  const shownPercent = frozen ? Math.max(s.frozenPercent ?? 0, s.progress.percent) : Math.max(reading.shown ?? 0, s.progress.percent);
  const fillPercent = frozen ? shownPercent : Math.max(reading.fill ?? 0, s.progress.percent);
  const slow = s.phase === "processing" && reading.parked;
  const fileName = s.videoPath ? videoFileName(s.videoPath) : (s.runningName ?? "当前任务");
  const pickersOff = locked || s.quote !== null || s.restoring;

  const chooseVideo = async () => {
    dispatch({ type: "message", text: "" });
    try {
      const path = await service.selectVideo();
      if (path !== null) dispatch({ type: "videoChosen", path });
    } catch {
      dispatch({ type: "message", text: "无法打开视频选择器，请重试" });
    }
  };
  const chooseOutput = async () => {
    dispatch({ type: "message", text: "" });
    try {
      const path = await service.selectOutput();
      if (path !== null) dispatch({ type: "outputChosen", path });
    } catch {
      dispatch({ type: "message", text: "无法打开保存位置选择器，请重试" });
    }
  };
  const estimate = async () => {
    const { videoPath, outputRoot, phase } = latest.current;
    if (!videoPath || !outputRoot || phase === "estimating") return;
    dispatch({ type: "estimateBegin" });
    try {
      const [quote, balance] = await Promise.all([service.estimate(videoPath), service.getBalance()]);
      if (balance.status === "expired") return expireSession();
      dispatch({ type: "estimateDone", estimate: quote, balance: balance.status === "ready" ? balance.credits : null });
    } catch {
      dispatch({ type: "estimateFailed" });
    }
  };
  const start = async () => {
    const cur = latest.current;
    const quote = cur.quote;
    if (!quote || cur.busy || cur.phase !== "confirming" || roster.issues.length > 0) return;
    dispatch({ type: "startBegin" });
    const balance = await service.getBalance();
    if (balance.status === "expired") return expireSession();
    const credits = balance.status === "ready" ? balance.credits : null;
    dispatch({ type: "startBalance", balance: credits });
    if (credits !== null && credits < quote.holdCredits) return;
    dispatch({ type: "startPrepared" });
    void ensureNotificationPermission();
    progressStore.beginProgress(quote.durationSeconds);
    try {
      await service.start({
        videoPath: quote.videoPath,
        outputRoot: quote.outputRoot,
        expectedHoldCredits: quote.holdCredits,
        durationSeconds: quote.durationSeconds,
        ...(roster.payload !== null ? { charactersJson: roster.payload } : {}),
      });
      dispatch({ type: "startReturned" });
    } catch (failure) {
      dispatch({ type: "startFailed", text: typeof failure === "string" ? failure : "无法开始处理，请稍后重试" });
    }
  };
  const openCancel = () => {
    dispatch({ type: "openCancel" });
    requestAnimationFrame(() => keepButton.current?.focus());
  };
  const keepGoing = () => {
    dispatch({ type: "closeCancel" });
    requestAnimationFrame(() => cancelButton.current?.focus());
  };
  const confirmCancel = async () => {
    const cur = latest.current;
    if ((cur.phase !== "queued" && cur.phase !== "processing") || cur.busy) return;
    progressStore.stopProgress();
    dispatch({ type: "cancelBegin", storeShown: progressStore.readProgress().shown });
    try {
      await service.cancel();
      dispatch({ type: "cancelReturned" });
    } catch {
      dispatch({ type: "cancelFailed" });
    }
  };

  const cancelDialog = (title: string, body: string, keep: string) => (
    <div className="alert alert-danger cancel-confirm" role="alertdialog" aria-label={title}>
      <div>
        <strong>{title}</strong>
        <p>{body}</p>
      </div>
      <div className="topup-actions">
        <Button variant="quiet" size="small" ref={keepButton} onClick={keepGoing}>
          {keep}
        </Button>
        <Button variant="danger" size="small" onClick={() => void confirmCancel()}>
          确认取消
        </Button>
      </div>
    </div>
  );

  return (
    <>
      <PageHeader eyebrow="New task" title="新建任务" description="选择一个视频和保存位置，确认费用后开始处理。" backTo="/tasks" backLabel="返回任务中心" />

      {(s.phase === "selecting" || s.phase === "estimating") && (
        <Surface className="page-section">
          <p className="eyebrow">第一步</p>
          <div className="section-title-row">
            <h2>选择素材与保存位置</h2>
            {s.quote ? <StatusBadge label="费用已获取" tone="success" /> : <StatusBadge label="尚未估价" tone="neutral" />}
          </div>
          <div className="pick-row">
            <div>
              <strong>视频文件</strong>
              <p className="pick-value">{s.videoPath ? videoFileName(s.videoPath) : "支持 MP4、MOV、MKV"}</p>
            </div>
            <Button variant="quiet" disabled={pickersOff} onClick={() => void chooseVideo()}>
              选择视频
            </Button>
          </div>
          <div className="pick-row">
            <div>
              <strong>保存位置</strong>
              <p className="pick-value">{s.outputRoot ? folderName(s.outputRoot) : "选择本机文件夹或移动硬盘"}</p>
            </div>
            <Button variant="quiet" disabled={pickersOff} onClick={() => void chooseOutput()}>
              选择文件夹
            </Button>
          </div>
          {!s.quote && (
            <Button disabled={!s.videoPath || !s.outputRoot || s.restoring} loading={s.phase === "estimating"} loadingLabel="正在读取时长并获取费用" onClick={() => void estimate()}>
              查看费用
            </Button>
          )}
        </Surface>
      )}

      {(s.phase === "confirming" || s.phase === "starting") && s.quote && (
        <Surface className="page-section">
          <p className="eyebrow">第二步</p>
          <div className="section-title-row">
            <h2>确认费用</h2>
            <StatusBadge label="费用已算好" tone="warning" />
          </div>
          <p>费用按视频时长算好了。点「确认扣除」之前，不会动你的积分。</p>
          <p>
            <strong>{videoFileName(s.quote.videoPath)}</strong> 保存至 {folderName(s.quote.outputRoot)}
          </p>
          <dl className="facts">
            <div>
              <dt>视频时长</dt>
              <dd>{durationText(s.quote.durationSeconds)}</dd>
            </div>
            <div>
              <dt>本次将扣</dt>
              <dd>{s.quote.holdCredits} 积分</dd>
            </div>
            <div>
              <dt>当前余额</dt>
              <dd>{s.quote.balance === null ? "无法确认实时积分" : `${s.quote.balance} 积分`}</dd>
            </div>
            <div>
              <dt>扣后余额</dt>
              <dd>{s.quote.balance === null ? "开始时再查" : shortage > 0 ? "余额不足，无法扣费" : `${s.quote.balance - s.quote.holdCredits} 积分`}</dd>
            </div>
          </dl>
          <p className="billing-line">
            计费：{s.quote.billedMinutes} 分钟 × {s.quote.priceCreditsPerMin} 积分/分钟
          </p>
          <details className="roster-panel" open={s.rosterOpen} aria-invalid={roster.issues.length > 0 || undefined}>
            <summary
              onClick={(e) => {
                e.preventDefault();
                dispatch({ type: "rosterToggle" });
              }}
            >
              <span>人物表（可选）</span>
              {!s.rosterOpen && roster.issues.length > 0 && <StatusBadge label={`${roster.issues.length} 处要改`} tone="warning" />}
              {!s.rosterOpen && roster.issues.length === 0 && roster.count > 0 && <StatusBadge label={`已填 ${roster.count} 人`} tone="neutral" />}
              <span className="roster-toggle">{rosterToggleLabel(s.rosterOpen, roster.count)}</span>
            </summary>
            <p className="roster-hint">
              填你知道的人物，一行一个：名字｜别名（用、分隔）｜身份一句。没有名字的人也填一行，用身份当名字。没填的人物，机器会标“待确认”。
            </p>
            <textarea
              aria-label="人物表"
              spellCheck={false}
              disabled={s.phase === "starting"}
              value={s.rosterText}
              onChange={(e) => dispatch({ type: "rosterText", text: e.target.value })}
              rows={5}
            />
            <p className="roster-issue" aria-live="polite">
              {firstIssueText(roster.issues)}
            </p>
          </details>
          {balanceUnknown && (
            <div className="alert alert-warning" role="alert">
              <div>
                <strong>无法确认实时积分</strong>
                <p>开始时会再查一次余额；不够的话任务不会开始，也不扣积分。</p>
              </div>
            </div>
          )}
          {!balanceUnknown && shortage > 0 && (
            <div className="alert alert-warning" role="alert">
              <div>
                <strong>积分不足，还差 {shortage} 积分</strong>
                <p>充值完成后回到这一步即可继续。</p>
              </div>
              <div className="topup-actions">
                <Button size="small" onClick={() => dispatch({ type: "topUp", open: true })}>
                  去充值
                </Button>
                <Link to="/account/credits">查看积分页</Link>
              </div>
            </div>
          )}
          <div className="topup-actions">
            <Button variant="quiet" disabled={s.phase === "starting"} onClick={() => dispatch({ type: "reselect" })}>
              重新选择
            </Button>
            <Button disabled={shortage > 0 || roster.issues.length > 0} loading={s.phase === "starting"} loadingLabel="正在开始" onClick={() => void start()}>
              确认扣除 {s.quote.holdCredits} 积分并开始
            </Button>
          </div>
        </Surface>
      )}

      {s.phase === "queued" && s.queue && (
        <Surface className="page-section" aria-live="polite">
          <p className="eyebrow">等待运行槽位</p>
          <div className="section-title-row">
            <h2>正在排队</h2>
            {s.queue.confirmed ? <StatusBadge label="排队中" tone="queued" /> : <StatusBadge label="确认中" tone="warning" />}
          </div>
          <p>{fileName}</p>
          <ProgressTrough percent={0} stageLabel={queueLabel(s.queue)} tone="queued" valueText={queueLabel(s.queue)} />
          <StepList current={null} seen={[]} stopped={null} />
          {s.queue.confirmed ? (
            <>
              <p>前方 {Math.max(0, s.queue.queuePosition - 1)} 个任务</p>
              <p>预计等待约 {waitMinutes(s.queue.estimatedWaitSeconds)} 分钟</p>
              <p>轮到后会自动开始，排队时还没开始处理。</p>
            </>
          ) : (
            <p>正在确认服务端任务状态，请稍候。</p>
          )}
          {s.confirmingCancel ? (
            cancelDialog("确定取消排队？", "排队时还没开始处理。", "继续排队")
          ) : (
            <Button variant="danger" ref={cancelButton} onClick={openCancel}>
              取消排队
            </Button>
          )}
        </Surface>
      )}

      {(s.phase === "processing" || s.phase === "cancelling") && (
        <Surface className="page-section" aria-live="polite">
          <p className="eyebrow">正在处理</p>
          <div className="section-title-row">
            <h2>{stepLabel}</h2>
            {s.phase === "cancelling" ? <StatusBadge label="正在取消" tone="warning" /> : <StatusBadge label="处理中" tone="processing" />}
          </div>
          <p>{fileName}</p>
          <p className="progress-message">{s.progress.message}</p>
          <ProgressTrough
            percent={shownPercent}
            fillPercent={fillPercent}
            stageLabel={stepLabel}
            stepIndex={s.steps.index}
            tone={s.phase === "cancelling" ? "still" : "running"}
            valueText={`${stepLabel}，${shownPercent}%`}
          />
          {slow && <p className="slow-note">这一步比平常久，还在跑</p>}
          <StepList current={s.steps.index} seen={s.steps.seen} stopped={null} />
          {s.phase === "processing" &&
            (s.confirmingCancel ? (
              cancelDialog("确定取消当前任务？", "确认后将安全停止处理并释放已冻结积分。", "继续处理")
            ) : (
              <Button variant="danger" ref={cancelButton} onClick={openCancel}>
                取消任务
              </Button>
            ))}
        </Surface>
      )}

      {s.phase === "cancelled" && (
        <EmptyState
          title="任务已取消"
          description="服务端已确认积分冻结释放，本次任务不会留在处理中。"
          action={<Button onClick={() => dispatch({ type: "reset" })}>新建其他任务</Button>}
        />
      )}

      {s.phase === "error" && (
        <Surface className="page-section">
          {s.progressSeen && (
            <>
              <ProgressTrough
                percent={shownPercent}
                stageLabel="任务没有完成"
                stepIndex={stoppedStep}
                tone="failed"
                valueText={stoppedLabel ? `任务没有完成，停在${stoppedLabel}，${shownPercent}%` : `任务没有完成，${shownPercent}%`}
              />
              <StepList current={null} seen={s.steps.seen} stopped={stoppedStep} />
            </>
          )}
          <section className="alert alert-danger failure-reason" role="alert">
            <div>
              <strong>失败原因</strong>
              <p>{s.message || "任务没有完成，请稍后重试。"}</p>
            </div>
          </section>
          {s.failure && (
            <dl className="facts" aria-label="失败详情">
              {stoppedLabel && (
                <div>
                  <dt>失败步骤</dt>
                  <dd>{stoppedLabel}</dd>
                </div>
              )}
              {s.failure.errorCode && (
                <div>
                  <dt>问题出在</dt>
                  <dd>{errorCodeText(s.failure.errorCode)}</dd>
                </div>
              )}
              {s.failure.creditMessage && (
                <div>
                  <dt>积分结果</dt>
                  <dd>{s.failure.creditMessage}</dd>
                </div>
              )}
            </dl>
          )}
          {s.failure?.errorCode && (
            <details className="tech-info">
              <summary>技术信息</summary>
              <p>
                错误编号 <code>{s.failure.errorCode}</code>
              </p>
            </details>
          )}
          <Button variant="quiet" onClick={() => dispatch({ type: "reset" })}>
            返回重新选择
          </Button>
        </Surface>
      )}

      {s.phase !== "error" && s.message && (
        <p className="alert alert-warning" role="alert">
          {s.message}
        </p>
      )}

      {s.topUpOpen && <TopupDialog service={topupService} onClose={() => dispatch({ type: "topUp", open: false })} onPaid={() => void estimate()} />}
    </>
  );
}
