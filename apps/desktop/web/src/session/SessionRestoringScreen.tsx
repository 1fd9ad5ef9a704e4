export function SessionRestoringScreen() {
  return (
    <main className="public-shell">
      <span className="public-wordmark">Velmora</span>
      <section className="public-card" role="status" aria-live="polite">
        <p className="eyebrow">正在准备工作台</p>
        <h1>正在恢复登录状态</h1>
        <p>正在确认这台设备上保存的登录状态，请稍候。</p>
      </section>
    </main>
  );
}
