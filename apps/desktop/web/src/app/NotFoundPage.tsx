import { Link } from "react-router-dom";

export function NotFoundPage() {
  return (
    <main className="not-found">
      <p className="eyebrow">404</p>
      <h1>页面未找到</h1>
      <p>这个地址不存在，或者页面还没有开放。</p>
      <Link className="button button-primary button-medium" to="/tasks">
        返回任务中心
      </Link>
    </main>
  );
}
