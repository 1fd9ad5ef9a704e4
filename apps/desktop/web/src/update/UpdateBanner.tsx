import { useEffect, useRef, useState } from "react";
import { Button, GooDots } from "../app/components";
import { bannerView, READINESS_POLL_MS, type ActionKey, type BannerAction, type Phase } from "./banner";
import type { ProgressPayload } from "./updateBridge";
import type { UpdateInfo, UpdateService } from "./updateService";

export function UpdateBannerView(props: {
  actions: BannerAction[];
  tone: string;
  progress?: number | null;
  text: string;
  onAct(key: ActionKey): void;
}) {
  const hasProgress = props.progress !== undefined;
  return (
    <div className={`lq-update-banner${props.tone ? ` ${props.tone}` : ""}`} role="status">
      <GooDots />
      <span className="lq-update-banner-text">{props.text}</span>
      {hasProgress && (
        <div
          className="lq-update-progress"
          role="progressbar"
          aria-label="下载进度"
          aria-valuemin={0}
          aria-valuemax={100}
          aria-valuenow={props.progress ?? undefined}
        >
          <div className="lq-update-progress-bar" style={{ width: `${props.progress ?? 0}%` }} />
        </div>
      )}
      <div className="lq-update-banner-actions">
        {props.actions.map((action) => (
          <Button key={action.key} size="small" variant={action.variant} disabled={action.disabled} onClick={() => props.onAct(action.key)}>
            {action.label}
          </Button>
        ))}
      </div>
    </div>
  );
}

export function UpdateBanner({ service }: { service: UpdateService }) {
  const [info, setInfo] = useState<UpdateInfo | null>(null);
  const [dismissed, setDismissed] = useState(false);
  const [phase, setPhase] = useState<Phase>("found");
  const [busy, setBusy] = useState(false);
  const [progress, setProgress] = useState<ProgressPayload>({ downloaded: 0, total: null });
  const requests = useRef(0);
  const mounted = useRef(true);

  useEffect(() => {
    mounted.current = true;
    service.check().then((next) => mounted.current && setInfo(next));
    return () => {
      mounted.current = false;
    };
  }, [service]);

  const selfUpdate = info?.selfUpdate === true;
  useEffect(() => {
    if (!selfUpdate) return;
    let live = true;
    service.readiness().then((answer) => live && setBusy(answer === "busy"));
    return () => {
      live = false;
    };
  }, [selfUpdate, service]);

  useEffect(() => {
    if (!selfUpdate || !busy) return;
    let live = true;
    const timer = setInterval(() => {
      service.readiness().then((answer) => live && setBusy(answer === "busy"));
    }, READINESS_POLL_MS);
    return () => {
      live = false;
      clearInterval(timer);
    };
  }, [selfUpdate, busy, service]);

  async function start() {
    const request = ++requests.current;
    const answer = await service.readiness();
    if (request !== requests.current || !mounted.current) return;
    if (answer === "busy") {
      setBusy(true);
      setPhase("found");
      return;
    }
    if (answer === "not-in-applications" || answer === "not-writable") return setPhase(answer);
    if (answer !== "ok") return setPhase("failed");
    setBusy(false);
    setProgress({ downloaded: 0, total: null });
    setPhase("downloading");
    const outcome = await service.download((payload) => {
      if (request === requests.current && mounted.current) setProgress(payload ?? {});
    });
    if (request !== requests.current || !mounted.current) return;
    if (outcome === "ready") setPhase("ready");
    else if (outcome === "cancelled") setPhase("found");
    else if (outcome === "busy") {
      setBusy(true);
      setPhase("found");
    } else if (outcome === "not-in-applications" || outcome === "not-writable") setPhase(outcome);
    else setPhase("failed");
  }

  async function restart() {
    const answer = await service.installAndRestart();
    if (!mounted.current) return;
    if (answer === "busy") {
      setBusy(true);
      setPhase("found");
    } else if (answer === "not-in-applications" || answer === "not-writable") setPhase(answer);
    else setPhase("failed");
  }

  function act(key: ActionKey) {
    switch (key) {
      case "start":
        void start();
        return;
      case "restart":
        void restart();
        return;
      case "cancel":
        requests.current += 1;
        void service.cancel();
        setPhase("found");
        return;
      case "later":
        return;
      case "website":
      case "page":
        void service.openDownloadPage();
        return;
      default:
        setDismissed(true);
    }
  }

  if (!info || dismissed) return null;
  const view = bannerView(info, phase, busy, progress);
  return <UpdateBannerView actions={view.actions} tone={view.tone} progress={view.progress} text={view.text} onAct={act} />;
}
