import { useRef } from "react";
import { Link, Outlet, useLocation } from "react-router-dom";
import { useAuth } from "../session/AuthProvider";
import { activationHintText } from "../session/state";
import { APP_VERSION } from "../config";
import { NAV_ITEMS } from "./nav";

export function AppShell() {
  const { state } = useAuth();
  const location = useLocation();
  const main = useRef<HTMLElement>(null);
  const hint = state.status === "authenticated" && state.activationHintEmail ? state.activationHintEmail : null;
  return (
    <div className="app-shell">
      <a
        className="skip-link"
        href="#main-content"
        onClick={(event) => {
          event.preventDefault();
          main.current?.focus();
        }}
      >
        跳到主要内容
      </a>
      <header className="topbar">
        <Link className="wordmark" to="/tasks" aria-label="Velmora 任务中心">
          <span className="wordmark-name">Velmora</span>
          <span className="wordmark-tag">拉片工作台</span>
          <span className="wordmark-version">v{APP_VERSION}</span>
        </Link>
        <nav className="primary-nav" aria-label="主导航">
          {NAV_ITEMS.map((item) => {
            const current = item.isCurrent(location.pathname, location.search);
            return (
              <Link key={item.label} to={item.to} aria-current={current ? "page" : undefined}>
                {item.label}
              </Link>
            );
          })}
        </nav>
      </header>
      <main className="page" id="main-content" tabIndex={-1} ref={main}>
        {hint && (
          <p className="inline-notice" role="status" data-testid="activation-hint">
            {activationHintText(hint)}
          </p>
        )}
        <Outlet />
      </main>
    </div>
  );
}
