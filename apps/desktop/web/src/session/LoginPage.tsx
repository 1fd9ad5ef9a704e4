import { useRef, useState, type FormEvent } from "react";
import { Link, useLocation, useNavigate } from "react-router-dom";
import { AuthError } from "../auth/errors";
import { Button } from "../app/components";
import { useAuth } from "./AuthProvider";
import { PasswordField } from "./PasswordField";
import { loginNotice, returnTarget, type LoginNavState } from "./state";

const RESET_FORM_ID = "password-reset-form";

export function LoginPage() {
  const auth = useAuth();
  const location = useLocation();
  const navigate = useNavigate();
  const navState = (location.state ?? {}) as LoginNavState;
  const [email, setEmail] = useState("");
  const [password, setPassword] = useState("");
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<{ message: string; target: "credentials" | "form" } | null>(null);
  const submitting = useRef(false);

  const [resetOpen, setResetOpen] = useState(false);
  const [resetEmail, setResetEmail] = useState("");
  const [resetBusy, setResetBusy] = useState(false);
  const [resetError, setResetError] = useState<string | null>(null);
  const [resetSent, setResetSent] = useState<string | null>(null);
  const resetting = useRef(false);

  async function onSubmit(event: FormEvent) {
    event.preventDefault();
    if (submitting.current) return;
    submitting.current = true;
    setBusy(true);
    setError(null);
    try {
      await auth.login({ email, password });
      setPassword("");
      navigate(returnTarget(location.state), { replace: true });
    } catch (failure) {
      setPassword("");
      if (failure instanceof AuthError) {
        setError({ message: failure.message, target: failure.code === "invalidCredentials" ? "credentials" : "form" });
      } else {
        setError({ message: "登录失败，请稍后重试", target: "form" });
      }
    } finally {
      submitting.current = false;
      setBusy(false);
    }
  }

  async function onReset(event: FormEvent) {
    event.preventDefault();
    if (resetting.current) return;
    setResetError(null);
    setResetSent(null);
    const trimmed = resetEmail.trim();
    if (!trimmed) {
      setResetError("请输入邮箱");
      return;
    }
    resetting.current = true;
    setResetBusy(true);
    try {
      await auth.requestPasswordReset(trimmed);
      setResetSent("如果这个邮箱注册过，找回信已发出，请查收");
    } catch (failure) {
      setResetError(failure instanceof AuthError ? failure.message : "发送失败，请稍后重试");
    } finally {
      resetting.current = false;
      setResetBusy(false);
    }
  }

  const notice = loginNotice(navState.notice, auth.state);
  const canRetry = auth.state.status === "offline" || auth.state.status === "error";
  const credentialsInvalid = error?.target === "credentials";

  return (
    <section className="public-card">
      <p className="eyebrow">欢迎回来</p>
      <h1>登录</h1>
      <p className="page-description">登录后会返回你刚才访问的页面。密码不会显示在界面中。</p>
      {error ? (
        <p className="alert alert-danger" id="login-error" role="alert">
          {error.message}
        </p>
      ) : (
        notice && (
          <div className={`alert alert-${notice.tone}`} role={notice.tone === "success" ? "status" : "alert"}>
            <span>{notice.text}</span>
            {canRetry && (
              <Button variant="quiet" size="small" onClick={auth.retryRestore}>
                重试恢复
              </Button>
            )}
          </div>
        )
      )}
      {/* The reset panel's own form sits outside the login form; its input joins it by the form attribute. */}
      <form id={RESET_FORM_ID} noValidate onSubmit={onReset} />
      <form className="auth-form" aria-label="登录 Velmora" onSubmit={onSubmit}>
        <fieldset disabled={busy}>
          <div className="field">
            <label htmlFor="login-email">邮箱</label>
            <input
              id="login-email"
              name="email"
              type="email"
              inputMode="email"
              autoComplete="email"
              required
              value={email}
              onChange={(e) => {
                setEmail(e.target.value);
                setError(null);
              }}
              aria-invalid={credentialsInvalid || undefined}
              aria-describedby={credentialsInvalid ? "login-error" : undefined}
            />
          </div>
          <PasswordField
            value={password}
            onChange={(value) => {
              setPassword(value);
              setError(null);
            }}
            autoComplete="current-password"
            disabled={busy}
            invalid={credentialsInvalid}
            describedBy="login-error"
          />
        </fieldset>
        <button
          type="button"
          className="text-button"
          onClick={() => {
            setResetOpen(true);
            setResetError(null);
          }}
        >
          忘记密码？
        </button>
        {resetOpen && (
          <div className="reset-panel">
            <div className="field">
              <label htmlFor="reset-email">注册邮箱</label>
              <input
                id="reset-email"
                name="reset-email"
                type="email"
                required
                form={RESET_FORM_ID}
                value={resetEmail}
                onChange={(e) => {
                  setResetEmail(e.target.value);
                  setResetError(null);
                  setResetSent(null);
                }}
              />
            </div>
            <Button type="submit" form={RESET_FORM_ID} variant="quiet" size="small" loading={resetBusy} loadingLabel="正在发送">
              发送
            </Button>
            {resetSent && <p role="status">{resetSent}</p>}
            {resetError && (
              <p className="field-error" role="alert">
                {resetError}
              </p>
            )}
          </div>
        )}
        <Button type="submit" loading={busy} loadingLabel="正在登录">
          登录
        </Button>
      </form>
      <p className="auth-switch">
        第一次使用 Velmora？ <Link to="/register">注册</Link>
      </p>
    </section>
  );
}
