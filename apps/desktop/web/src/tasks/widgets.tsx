// The progress widgets the task pages draw, and the hook that redraws them from the store.
import { useEffect, useState, useSyncExternalStore } from "react";
import { progressStore as defaultStore, REDRAW_INTERVAL_MS, STAGE_STEPS, stepCounterText, widthPercent, type ProgressReading, type ProgressStore } from "./progress";

/** The store's reading, re-read on every change and every 500 ms while the curve runs. */
export function useProgressReading(store: ProgressStore = defaultStore): ProgressReading {
  const version = useSyncExternalStore(store.subscribeProgress, () => store.getState().version);
  const running = store.getState().phase === "running";
  const [, setTick] = useState(0);
  useEffect(() => {
    if (!running) return undefined;
    const timer = setInterval(() => setTick((t) => t + 1), REDRAW_INTERVAL_MS);
    return () => clearInterval(timer);
  }, [running, version]);
  return store.readProgress();
}

export function TaskProgressBar({ fillPercent, percent }: { fillPercent?: number; percent: number }) {
  return (
    <div className="task-progress" role="progressbar" aria-label="任务进度" aria-valuemin={0} aria-valuemax={100} aria-valuenow={percent}>
      <div className="task-progress-fill" style={{ width: widthPercent(fillPercent ?? percent) }} />
    </div>
  );
}

export type TroughTone = "running" | "still" | "queued" | "failed";

export function ProgressTrough(props: {
  fillPercent?: number;
  percent: number;
  stageLabel: string;
  stepIndex?: number | null;
  tone?: TroughTone;
  valueText: string;
}) {
  const tone = props.tone ?? "running";
  const fill = widthPercent(props.fillPercent ?? props.percent);
  const text = (
    <>
      <span className="trough-stage">
        {props.stepIndex != null && <span className="trough-counter">{stepCounterText(props.stepIndex)}</span>}
        <span className="trough-label">{props.stageLabel}</span>
      </span>
      <span className="trough-percent">{props.percent}%</span>
    </>
  );
  return (
    <div
      className={`trough trough-${tone}`}
      role="progressbar"
      aria-label={`任务进度 · ${props.stageLabel}`}
      aria-valuemin={0}
      aria-valuemax={100}
      aria-valuenow={props.percent}
      aria-valuetext={props.valueText}
      style={{ ["--trough-fill" as string]: fill }}
    >
      <div className="trough-fill" style={{ width: fill }} />
      {/* The same text twice: one copy clipped to the filled part, one to the rest. */}
      {tone !== "failed" && (
        <div className="trough-text trough-text-filled" aria-hidden="true">
          {text}
        </div>
      )}
      <div className="trough-text trough-text-empty" aria-hidden="true">
        {text}
      </div>
    </div>
  );
}

export function StepList({ current, seen, stopped }: { current: number | null; seen: readonly number[]; stopped: number | null }) {
  return (
    <ol className="step-list" aria-label="处理步骤">
      {STAGE_STEPS.map((name, i) => {
        const n = i + 1;
        const classes = ["step", seen.includes(n) && "is-on", current === n && "is-current", stopped === n && "is-stopped"].filter(Boolean).join(" ");
        return (
          <li key={name} className={classes} aria-current={current === n ? "step" : undefined}>
            <span className="step-number">{String(n).padStart(2, "0")}</span>
            <span className="step-bar" aria-hidden="true" />
            <span className="step-name">{name}</span>
          </li>
        );
      })}
    </ol>
  );
}

/** A failed "打开成品文件夹"; without a folder opener the folder's path is shown for copying. */
export function FolderFailureNotice({ failure }: { failure: { message: string; folder?: string } }) {
  return (
    <p className="alert alert-danger" role="alert">
      {failure.folder === undefined ? (
        failure.message
      ) : (
        <span>
          未找到可以打开文件夹的程序。成品文件夹：<code className="folder-path">{failure.folder}</code>
        </span>
      )}
    </p>
  );
}
