import { Link, Navigate, Outlet, useLocation } from "react-router-dom";
import { useAuth } from "../session/AuthProvider";
import { noticeForState, returnTarget, type LoginNavState } from "../session/state";
import { APP_VERSION } from "../config";

export function ProtectedRoute() {
  const { state } = useAuth();
  const location = useLocation();
  if (state.status === "authenticated") {
    return (
      <div data-testid="protected-route" data-auth-enforcement="active">
        <Outlet />
      </div>
    );
  }
  const navState: LoginNavState = {
    from: { pathname: location.pathname, search: location.search, hash: location.hash },
  };
  const notice = noticeForState(state);
  if (notice) navState.notice = notice;
  return <Navigate to="/login" replace state={navState} />;
}

export function PublicRoute() {
  const { state } = useAuth();
  const location = useLocation();
  if (state.status === "authenticated") return <Navigate to={returnTarget(location.state)} replace />;
  return (
    <main className="public-shell" data-testid="public-route">
      <Link className="public-wordmark" to="/tasks" aria-label="Velmora 任务中心">
        Velmora <span className="wordmark-version">v{APP_VERSION}</span>
      </Link>
      <Outlet />
    </main>
  );
}
