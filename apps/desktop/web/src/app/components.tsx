import type { ButtonHTMLAttributes, ReactNode, Ref } from "react";
import { Link } from "react-router-dom";

export type Tone = "neutral" | "queued" | "processing" | "success" | "warning" | "danger";

export const TONE_LABELS: Record<Tone, string> = {
  neutral: "未开始",
  queued: "排队中",
  processing: "处理中",
  success: "已完成",
  warning: "需要关注",
  danger: "出现问题",
};

export function GooDots({ className = "lq-badge-goo" }: { className?: string }) {
  return (
    <span className={className} aria-hidden="true">
      <span className="lq-badge-dot" />
      <span className="lq-badge-dot lq-badge-dot-b lq-detach" />
    </span>
  );
}

export function StatusBadge({ label, tone = "neutral" }: { label?: string; tone?: Tone }) {
  const processing = tone === "processing";
  return (
    <span className={`status-badge status-${tone}${processing ? " lq-badge-processing" : ""}`} data-status={tone}>
      {processing && <GooDots />}
      {label ?? TONE_LABELS[tone]}
    </span>
  );
}

type ButtonProps = Omit<ButtonHTMLAttributes<HTMLButtonElement>, "type"> & {
  variant?: "primary" | "quiet" | "ghost" | "danger";
  size?: "medium" | "small";
  type?: "button" | "submit" | "reset";
  loading?: boolean;
  loadingLabel?: string;
  ref?: Ref<HTMLButtonElement>;
};

export function Button({
  variant = "primary",
  size = "medium",
  type = "button",
  loading = false,
  loadingLabel = "正在处理",
  disabled,
  className = "",
  children,
  ...rest
}: ButtonProps) {
  return (
    <button
      {...rest}
      type={type}
      className={`button button-${variant} button-${size}${className ? ` ${className}` : ""}`}
      disabled={Boolean(disabled) || loading}
      aria-busy={loading || undefined}
    >
      {loading ? loadingLabel : children}
    </button>
  );
}

export function Surface({ tone = "default", className = "", children, ...rest }: { tone?: "default" | "soft"; className?: string; children?: ReactNode } & Record<string, unknown>) {
  return (
    <section {...rest} className={`surface surface-${tone}${className ? ` ${className}` : ""}`}>
      {children}
    </section>
  );
}

export function PageHeader(props: {
  title: string;
  eyebrow?: string;
  description?: string;
  actions?: ReactNode;
  backTo?: string;
  backLabel?: string;
}) {
  return (
    <header className="page-header">
      {props.backTo && props.backLabel && (
        <Link className="back-link" to={props.backTo}>
          {props.backLabel}
        </Link>
      )}
      <div className="page-header-row">
        <div>
          {props.eyebrow && <p className="eyebrow">{props.eyebrow}</p>}
          <h1>{props.title}</h1>
          {props.description && <p className="page-description">{props.description}</p>}
        </div>
        {props.actions && <div className="page-actions">{props.actions}</div>}
      </div>
    </header>
  );
}

export function LoadingState({ message = "正在加载" }: { message?: string }) {
  return (
    <div className="state-card" role="status" aria-live="polite">
      <strong>{message}</strong>
    </div>
  );
}

export function EmptyState({ title, description, action }: { title: string; description: string; action?: ReactNode }) {
  return (
    <div className="state-card state-empty">
      <h2>{title}</h2>
      <p>{description}</p>
      {action && <div className="state-action">{action}</div>}
    </div>
  );
}

export function ErrorState({
  title = "暂时无法显示",
  description,
  onRetry,
  actionLabel = "重试",
}: {
  title?: string;
  description: string;
  onRetry?: () => void;
  actionLabel?: string;
}) {
  return (
    <div className="state-card state-error" role="alert">
      <h2>{title}</h2>
      <p>{description}</p>
      {onRetry && (
        <Button variant="quiet" onClick={onRetry}>
          {actionLabel}
        </Button>
      )}
    </div>
  );
}
