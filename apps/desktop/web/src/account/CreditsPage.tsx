import { useCallback, useEffect, useRef, useState } from "react";
import { Link } from "react-router-dom";
import { Button, ErrorState, LoadingState, PageHeader, StatusBadge, Surface } from "../app/components";
import { useAuth } from "../session/AuthProvider";
import { TopupDialog } from "../topup/TopupDialog";
import type { TopupService } from "../topup/topupService";
import { formatCredits } from "./format";
import type { BalanceState, CreditsService } from "./services";

export function CreditsPage({ service, topupService }: { service: CreditsService; topupService: TopupService }) {
  const { expireSession } = useAuth();
  const [view, setView] = useState<BalanceState | { state: "loading" }>({ state: "loading" });
  const [topupOpen, setTopupOpen] = useState(false);
  const generation = useRef(0);

  const load = useCallback(async () => {
    const mine = ++generation.current;
    setView({ state: "loading" });
    const next = await service.loadBalance();
    if (mine !== generation.current) return;
    if (next.state === "expired") {
      expireSession(next.cleanupWarning);
      return;
    }
    setView(next);
  }, [service, expireSession]);

  useEffect(() => {
    void load();
    return () => {
      generation.current += 1;
    };
  }, [load]);

  return (
    <>
      <PageHeader
        backTo="/account"
        backLabel="返回账户"
        eyebrow="Credits"
        title="积分"
        description="查看当前可用积分，或充值获取更多积分。"
        actions={<Button onClick={() => setTopupOpen(true)}>充值积分</Button>}
      />
      {view.state === "loading" && <LoadingState message="正在同步积分余额" />}
      {view.state === "ready" && (
        <Surface className="balance-card" data-testid="balance-card">
          <div className="balance-head">
            <span>可用积分</span>
            <StatusBadge tone="success" label="已同步" />
          </div>
          <strong className="balance-value">{formatCredits(view.available)}</strong>
          <p className="balance-note">来自当前登录账户的实时余额。0 表示余额为零，不代表读取失败。</p>
          {view.held !== null && (
            <div className="balance-held">
              <span>冻结积分</span>
              <strong>{formatCredits(view.held)}</strong>
              {view.pendingHolds !== null && (
                <p>
                  进行中的冻结 {formatCredits(view.pendingHolds)} 笔
                </p>
              )}
            </div>
          )}
        </Surface>
      )}
      {view.state === "offline" && (
        <Surface className="balance-card" role="alert">
          <StatusBadge tone="warning" label="离线" />
          <h2>网络不可用</h2>
          <p>
            {view.cachedAvailable === null ? "无法同步余额，请恢复网络后重试。" : `上次同步为 ${formatCredits(view.cachedAvailable)} 积分；恢复网络后请重新加载。`}
          </p>
          <Button variant="quiet" onClick={() => void load()}>
            重新加载
          </Button>
        </Surface>
      )}
      {view.state === "error" && <ErrorState title="积分暂时无法显示" description={view.message} onRetry={() => void load()} actionLabel="重新加载" />}
      <Surface tone="soft" className="credits-explainer">
        <h2>积分说明</h2>
        <p>10 积分约可处理 1 分钟视频。只展示服务提供的可用积分与冻结积分，不自行推算总积分或人民币约值。</p>
        <Link to="/account/transactions">查看积分流水</Link>
      </Surface>
      {topupOpen && <TopupDialog service={topupService} onClose={() => setTopupOpen(false)} onPaid={() => void load()} />}
    </>
  );
}
