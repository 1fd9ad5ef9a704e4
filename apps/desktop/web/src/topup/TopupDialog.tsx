import { useCallback, useEffect, useReducer, useRef, type KeyboardEvent } from "react";
import { Button, StatusBadge } from "../app/components";
import { countdownText, COUNTDOWN_STEP_MS, dialogReducer, initialDialogState, POLL_INTERVAL_MS, QR_VALIDITY_SECONDS } from "./dialogState";
import { TOPUP_PRODUCTS, topupService as defaultService, type TopupProduct, type TopupService } from "./topupService";
import { TopupSupportLine } from "./TopupSupportLine";

export function TopupDialog({
  onClose,
  onPaid,
  service = defaultService,
  products = TOPUP_PRODUCTS,
  initialRemainingSeconds = QR_VALIDITY_SECONDS,
}: {
  onClose(): void;
  onPaid?(credits: number): void;
  service?: TopupService;
  products?: readonly TopupProduct[];
  initialRemainingSeconds?: number;
}) {
  const [state, dispatch] = useReducer(dialogReducer, undefined, () => initialDialogState(products[0]?.id ?? "", initialRemainingSeconds));
  const dialog = useRef<HTMLDivElement>(null);
  const creating = useRef(false);
  const live = useRef(true);
  const onPaidRef = useRef(onPaid);
  onPaidRef.current = onPaid;

  useEffect(() => {
    live.current = true;
    dialog.current?.focus();
    return () => {
      live.current = false;
    };
  }, []);

  const query = useCallback(
    async (orderId: string, manual: boolean) => {
      if (manual) dispatch({ type: "queryStarted" });
      const result = await service.queryStatus(orderId);
      if (!live.current) return;
      dispatch({ type: "queryFinished", result, manual });
      if (result.status === "paid") onPaidRef.current?.(result.credits);
    },
    [service],
  );

  const showing = state.phase === "showing";
  useEffect(() => {
    if (!showing) return;
    const timer = setInterval(() => dispatch({ type: "tick" }), COUNTDOWN_STEP_MS);
    return () => clearInterval(timer);
  }, [showing]);

  const orderId = state.order?.orderId;
  useEffect(() => {
    if (!showing || !orderId) return;
    const timer = setInterval(() => void query(orderId, false), POLL_INTERVAL_MS);
    return () => clearInterval(timer);
  }, [showing, orderId, query]);

  async function create() {
    if (creating.current) return;
    creating.current = true;
    dispatch({ type: "createStarted" });
    try {
      const result = await service.createOrder(state.selected);
      if (live.current) dispatch({ type: "createFinished", result, initialRemaining: initialRemainingSeconds });
    } finally {
      creating.current = false;
    }
  }

  function manualQuery() {
    if (!state.order || state.querying) return;
    void query(state.order.orderId, true);
  }

  function onKeyDown(event: KeyboardEvent) {
    if (event.key === "Escape") {
      event.stopPropagation();
      onClose();
    }
  }

  const supportContext = state.rateLimited ? "若长时间无法生成，" : "若反复失败，";
  const errorBlock = state.error && (
    <div className="topup-error" role="alert">
      <p>{state.error}</p>
      <TopupSupportLine context={supportContext} />
    </div>
  );
  const withOrder = (state.phase === "showing" || state.phase === "expired") && state.order;

  return (
    <div
      className="modal-backdrop"
      onMouseDown={(event) => {
        if (event.target === event.currentTarget) onClose();
      }}
    >
      <div className="modal topup-dialog" role="dialog" aria-modal="true" aria-labelledby="topup-title" tabIndex={-1} ref={dialog} onKeyDown={onKeyDown}>
        <div className="modal-header">
          <div>
            <p className="eyebrow">Top up</p>
            <h2 id="topup-title">充值积分</h2>
          </div>
          <Button variant="quiet" size="small" aria-label="关闭充值" onClick={onClose}>
            关闭
          </Button>
        </div>
        {(state.phase === "picking" || state.phase === "creating") && (
          <div className="topup-body">
            <p>选择充值套餐，下一步会显示微信支付二维码。</p>
            <div className="topup-products" role="group" aria-label="充值套餐">
              {products.map((product) => {
                const selected = product.id === state.selected;
                return (
                  <button
                    key={product.id}
                    type="button"
                    className={`topup-product${selected ? " is-selected" : ""}`}
                    aria-pressed={selected}
                    aria-label={product.name}
                    onClick={() => dispatch({ type: "select", productId: product.id })}
                  >
                    <strong>{product.name}</strong>
                    <span>{product.credits} 积分</span>
                    <small>{product.description}</small>
                  </button>
                );
              })}
            </div>
            {errorBlock}
            <Button onClick={() => void create()} loading={state.phase === "creating"} loadingLabel="正在生成二维码">
              生成支付二维码
            </Button>
          </div>
        )}
        {withOrder && state.order && (
          <div className="topup-body">
            <dl className="topup-summary">
              <div>
                <dt>本次支付</dt>
                <dd>¥{state.order.amountCny}</dd>
              </div>
              <div>
                <dt>到账积分</dt>
                <dd>{state.order.credits} 积分</dd>
              </div>
            </dl>
            <p className="topup-note">金额与积分为服务端返回值，以此为准。</p>
            <div className="topup-qr">
              {state.phase === "expired" ? (
                <div className="topup-expired" role="alert">
                  <StatusBadge tone="warning" label="已过期" />
                  <p>二维码已过期，请重新生成后再扫码。</p>
                  <p>若你刚刚已完成支付，请先点「立即查询支付结果」，不要重复付款。</p>
                </div>
              ) : state.imageFailed ? (
                <div className="topup-image-failed" role="alert">
                  <p>二维码图片加载失败</p>
                  <p>请检查网络后重试。</p>
                  <Button variant="quiet" size="small" onClick={() => dispatch({ type: "imageReload" })}>
                    重新加载图片
                  </Button>
                  <TopupSupportLine context="若持续失败，" />
                </div>
              ) : (
                <img
                  key={state.imageReloads}
                  src={state.order.qrCode}
                  width={200}
                  height={200}
                  alt="微信扫码支付二维码"
                  onError={() => dispatch({ type: "imageFailed" })}
                />
              )}
            </div>
            {state.phase === "showing" && (
              <p className="topup-countdown" aria-live="polite">
                请用微信扫码支付 · 剩余 <strong>{countdownText(state.remaining)}</strong>
              </p>
            )}
            {errorBlock}
            <div className="topup-actions">
              <Button variant="quiet" onClick={manualQuery} loading={state.querying} loadingLabel="正在查询">
                立即查询支付结果
              </Button>
              <Button onClick={() => void create()}>重新生成</Button>
            </div>
            <p className="topup-note">重新生成会占用每小时的生成额度。</p>
          </div>
        )}
        {state.phase === "paid" && (
          <div className="topup-body topup-paid" role="status">
            <StatusBadge tone="success" label="支付成功" />
            <h3>支付成功，积分已到账</h3>
            <p>本次到账 {state.paidCredits ?? state.order?.credits ?? 0} 积分。</p>
            <Button onClick={onClose}>完成</Button>
          </div>
        )}
      </div>
    </div>
  );
}
