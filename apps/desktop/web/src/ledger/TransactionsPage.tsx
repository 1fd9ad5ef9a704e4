import { useCallback, useEffect, useRef, useState } from "react";
import { Button, EmptyState, ErrorState, LoadingState, PageHeader } from "../app/components";
import { formatCredits } from "../account/format";
import { useAuth } from "../session/AuthProvider";
import { PAGE_SIZE, type LedgerResult, type LedgerRow, type TransactionsService } from "./transactionsService";

type View = { status: "loading" } | Exclude<LedgerResult, { status: "expired" }>;

export function TransactionsPage({ service }: { service: TransactionsService }) {
  const { expireSession } = useAuth();
  const [view, setView] = useState<View>({ status: "loading" });
  const [rows, setRows] = useState<LedgerRow[]>([]);
  const [moreBusy, setMoreBusy] = useState(false);
  const [moreError, setMoreError] = useState<string | null>(null);
  const base = useRef(PAGE_SIZE);
  const generation = useRef(0);

  const load = useCallback(
    async (limit: number, more: boolean) => {
      const mine = ++generation.current;
      if (more) setMoreBusy(true);
      else setView({ status: "loading" });
      setMoreError(null);
      const result = await service.load(limit);
      if (mine !== generation.current) return;
      setMoreBusy(false);
      if (result.status === "expired") {
        expireSession(result.cleanupWarning);
        return;
      }
      if (result.status === "ready") {
        setRows(result.rows);
        setView(result);
        base.current = limit;
      } else if (more) {
        setMoreError(result.message);
      } else {
        setView(result);
      }
    },
    [service, expireSession],
  );

  useEffect(() => {
    void load(PAGE_SIZE, false);
    return () => {
      generation.current += 1;
    };
  }, [load]);

  return (
    <>
      <PageHeader backTo="/account" backLabel="返回账户" eyebrow="Transactions" title="交易记录" description="查看积分增加、扣减和每次变化后的余额。" />
      {view.status === "loading" && <LoadingState message="正在读取积分流水" />}
      {view.status === "offline" && <ErrorState title="当前处于离线状态" description={view.message} onRetry={() => void load(PAGE_SIZE, false)} />}
      {view.status === "error" && <ErrorState title="积分流水暂时无法显示" description={view.message} onRetry={() => void load(PAGE_SIZE, false)} />}
      {view.status === "ready" && rows.length === 0 && <EmptyState title="还没有积分变化" description="完成注册、充值或运行任务后，积分变化会显示在这里。" />}
      {view.status === "ready" && rows.length > 0 && (
        <section className="ledger">
          <ol className="ledger-list" aria-label="积分流水">
            {rows.map((row) => (
              <li key={row.id} className="ledger-row">
                <div className="ledger-main">
                  <strong>{row.reasonLabel}</strong>
                  <span className="ledger-meta">
                    {row.occurredAt}
                    {row.referenceLabel && ` · ${row.referenceLabel}`}
                  </span>
                </div>
                <div className="ledger-figures">
                  <span className={`ledger-amount is-${row.direction}`} data-direction={row.direction}>
                    {row.delta > 0 ? "+" : ""}
                    {formatCredits(row.delta)}
                  </span>
                  <span className="ledger-balance">余额 {formatCredits(row.balanceAfter)}</span>
                </div>
              </li>
            ))}
          </ol>
          <div className="ledger-footer">
            {moreError && (
              <p className="ledger-more-error" role="alert">
                {moreError}，已有记录已保留。
              </p>
            )}
            {view.hasMore ? (
              <Button variant="quiet" loading={moreBusy} loadingLabel="正在加载" onClick={() => void load(base.current + PAGE_SIZE, true)}>
                继续加载
              </Button>
            ) : (
              <p className="ledger-end">已显示全部可读取记录</p>
            )}
          </div>
        </section>
      )}
    </>
  );
}
