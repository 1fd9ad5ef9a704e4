import { useCallback, useEffect, useRef, useState } from "react";
import { Link, useNavigate } from "react-router-dom";
import { Button, ErrorState, LoadingState, PageHeader, StatusBadge, Surface } from "../app/components";
import { PAPER_URLS } from "../config";
import { useAuth } from "../session/AuthProvider";
import { formatCredits } from "./format";
import type { AccountService, AccountState } from "./services";

export function AccountPage({ service }: { service: AccountService }) {
  const { expireSession, logout } = useAuth();
  const navigate = useNavigate();
  const [view, setView] = useState<AccountState | { state: "loading" }>({ state: "loading" });
  const [signingOut, setSigningOut] = useState(false);
  const [resendBusy, setResendBusy] = useState(false);
  const [resendError, setResendError] = useState<string | null>(null);
  const generation = useRef(0);
  const signOutStarted = useRef(false);
  const resendStarted = useRef(false);

  const load = useCallback(async () => {
    const mine = ++generation.current;
    setView({ state: "loading" });
    const next = await service.load();
    if (mine !== generation.current) return;
    if (next.state === "expired") {
      expireSession(next.cleanupWarning);
      return;
    }
    setView(next);
  }, [service, expireSession]);

  useEffect(() => {
    void load();
    const onVisible = () => {
      if (document.visibilityState === "visible") void load();
    };
    document.addEventListener("visibilitychange", onVisible);
    return () => {
      generation.current += 1;
      document.removeEventListener("visibilitychange", onVisible);
    };
  }, [load]);

  async function signOut() {
    if (signOutStarted.current) return;
    signOutStarted.current = true;
    setSigningOut(true);
    let notice = "signedOut";
    try {
      await logout();
    } catch {
      notice = "logoutFailed";
    }
    navigate("/login", { replace: true, state: { notice } });
  }

  async function resend() {
    if (resendStarted.current) return;
    resendStarted.current = true;
    setResendBusy(true);
    setResendError(null);
    try {
      await service.resendActivation();
    } catch (error) {
      setResendError(error instanceof Error && error.message ? error.message : "重新发送激活信失败，请稍后重试");
    } finally {
      resendStarted.current = false;
      setResendBusy(false);
    }
  }

  return (
    <>
      <PageHeader eyebrow="Account" title="账户" description="确认当前登录身份，查看积分与积分变化。" />
      <p className="data-note">
        声音分组使用 3D-Speaker 的 CAM++（模型 iic/speech_campplus_sv_zh-cn_16k-common，亦称 damo/speech_campplus_sv_zh-cn_16k-common），Apache License 2.0，阿里通义实验室。论文
        <a href={PAPER_URLS[0]}>{PAPER_URLS[0]}</a>与<a href={PAPER_URLS[1]}>{PAPER_URLS[1]}</a>。
      </p>
      {view.state === "loading" && <LoadingState message="正在读取账户信息" />}
      {view.state === "error" && <ErrorState description={view.message} onRetry={() => void load()} />}
      {(view.state === "ready" || view.state === "offline") && (
        <>
          {view.state === "offline" && (
            <p className="alert alert-warning" role="alert">
              网络不可用，以下为本机保存的登录信息。
            </p>
          )}
          <Surface className="account-identity">
            <p className="kicker">当前登录账号</p>
            <div className="account-identity-row">
              <h2>{view.account.email ?? "当前账号信息暂不可用"}</h2>
              <StatusBadge tone="success" label={view.account.sessionLabel} />
            </div>
            {view.account.email ? (
              <dl className="facts">
                <div>
                  <dt>邀请身份</dt>
                  <dd>{view.account.invitationUser === true ? "邀请码用户" : "暂无可验证信息"}</dd>
                </div>
                <div>
                  <dt>Session</dt>
                  <dd>{view.state === "offline" ? "离线，保留本地登录" : "有效"}</dd>
                </div>
              </dl>
            ) : (
              <>
                <p>当前 Session 没有可验证的账号邮箱。积分与流水仍可正常查看；重新登录后将显示当前账号。</p>
                <Button onClick={() => void signOut()} loading={signingOut} loadingLabel="正在退出">
                  重新登录
                </Button>
              </>
            )}
          </Surface>
          <div className="account-cards">
            <div className="account-card-group">
              <Link className="link-card" to="/account/credits">
                <span className="link-card-label">可用积分</span>
                <strong className="link-card-value">
                  {view.account.availableCredits === null ? "查看积分中心" : `${formatCredits(view.account.availableCredits)} 积分`}
                </strong>
                {view.account.activationRequired && <span className="link-card-flag">还没激活邮箱</span>}
                <small>查看余额状态与积分说明</small>
              </Link>
              {view.account.activationRequired && (
                <div className="account-resend">
                  <Button variant="quiet" size="small" loading={resendBusy} loadingLabel="正在发送" disabled={!service.canResend} onClick={() => void resend()}>
                    重新发送激活信
                  </Button>
                  {resendError && (
                    <p className="field-error" role="alert">
                      {resendError}
                    </p>
                  )}
                </div>
              )}
            </div>
            <Link className="link-card" to="/account/transactions">
              <span className="link-card-label">积分流水</span>
              <strong className="link-card-value">查看积分变化</strong>
              <small>了解每次增加、扣减与余额变化</small>
            </Link>
          </div>
          <Surface className="account-security">
            <h2>账户安全</h2>
            <p>退出后，本机将清理登录凭证并阻止返回账户页面。</p>
            <Button variant="quiet" onClick={() => void signOut()} loading={signingOut} loadingLabel="正在退出">
              退出登录
            </Button>
          </Surface>
        </>
      )}
    </>
  );
}
