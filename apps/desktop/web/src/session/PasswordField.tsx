import { useId, useState } from "react";

function EyeIcon({ crossed }: { crossed: boolean }) {
  return (
    <svg width="17" height="17" viewBox="0 0 24 24" fill="none" stroke="currentColor" strokeWidth="2" aria-hidden="true" focusable="false">
      <path d="M2 12s3.5-7 10-7 10 7 10 7-3.5 7-10 7S2 12 2 12z" />
      <circle cx="12" cy="12" r="3" />
      {crossed && <path d="M3 3l18 18" />}
    </svg>
  );
}

export function PasswordField(props: {
  value: string;
  onChange(value: string): void;
  autoComplete: "current-password" | "new-password";
  disabled?: boolean;
  invalid?: boolean;
  describedBy?: string;
}) {
  const id = useId();
  const [shown, setShown] = useState(false);
  return (
    <div className="field">
      <label htmlFor={id}>密码</label>
      <div className="password-input">
        <input
          id={id}
          name="password"
          type={shown ? "text" : "password"}
          required
          autoComplete={props.autoComplete}
          value={props.value}
          onChange={(e) => props.onChange(e.target.value)}
          disabled={props.disabled}
          aria-invalid={props.invalid || undefined}
          aria-describedby={props.invalid ? props.describedBy : undefined}
        />
        <button
          type="button"
          className="password-toggle"
          aria-label={shown ? "隐藏密码" : "显示密码"}
          aria-pressed={shown}
          disabled={props.disabled}
          onClick={() => setShown((s) => !s)}
        >
          <EyeIcon crossed={shown} />
        </button>
      </div>
    </div>
  );
}
