import { useRef, useState, type FormEvent } from "react";
import { Link, useNavigate } from "react-router-dom";
import { AuthError } from "../auth/errors";
import { Button } from "../app/components";
import { useAuth } from "./AuthProvider";
import { PasswordField } from "./PasswordField";

export function RegisterPage() {
  const auth = useAuth();
  const navigate = useNavigate();
  const [email, setEmail] = useState("");
  const [password, setPassword] = useState("");
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<{ message: string; target: "email" | "form" } | null>(null);
  const submitting = useRef(false);

  async function onSubmit(event: FormEvent) {
    event.preventDefault();
    if (submitting.current) return;
    submitting.current = true;
    setBusy(true);
    setError(null);
    try {
      await auth.register({ email, inviteCode: "", password });
      navigate("/tasks", { replace: true });
    } catch (failure) {
      if (failure instanceof AuthError) {
        setError({ message: failure.message, target: failure.code === "emailRegistered" ? "email" : "form" });
      } else {
        setError({ message: "注册失败，请稍后重试", target: "form" });
      }
    } finally {
      submitting.current = false;
      setBusy(false);
    }
  }

  const emailInvalid = error?.target === "email";
  return (
    <section className="public-card">
      <p className="eyebrow">建立你的工作入口</p>
      <h1>注册</h1>
      <p className="page-description">注册成功后会建立登录状态并进入任务中心。本页不会显示赠送积分。</p>
      {error && (
        <p className="alert alert-danger" id="register-error" role="alert">
          {error.message}
        </p>
      )}
      <form className="auth-form" aria-label="注册 Velmora" onSubmit={onSubmit}>
        <fieldset disabled={busy}>
          <div className="field">
            <label htmlFor="register-email">邮箱</label>
            <input
              id="register-email"
              name="email"
              type="email"
              inputMode="email"
              autoComplete="email"
              required
              value={email}
              onChange={(e) => setEmail(e.target.value)}
              aria-invalid={emailInvalid || undefined}
              aria-describedby={emailInvalid ? "register-error" : undefined}
            />
          </div>
          <PasswordField value={password} onChange={setPassword} autoComplete="new-password" disabled={busy} />
        </fieldset>
        <Button type="submit" loading={busy} loadingLabel="正在注册">
          注册并进入
        </Button>
      </form>
      <p className="auth-switch">
        已有账号？ <Link to="/login">返回登录</Link>
      </p>
    </section>
  );
}
