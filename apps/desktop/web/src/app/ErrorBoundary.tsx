import { Component, type ErrorInfo, type ReactNode } from "react";
import { Button } from "./components";

export class ErrorBoundary extends Component<{ children: ReactNode }, { failed: boolean }> {
  state = { failed: false };

  static getDerivedStateFromError() {
    return { failed: true };
  }

  componentDidCatch(error: unknown, info: ErrorInfo) {
    console.error("Velmora UI render failed", error, info.componentStack);
  }

  render() {
    if (!this.state.failed) return this.props.children;
    return (
      <main className="fatal-error" role="alert">
        <p className="eyebrow">Velmora</p>
        <h1>界面遇到一个问题</h1>
        <p>你的本地文件没有被修改。可以先重试界面，或重新载入任务中心。</p>
        <div className="fatal-actions">
          <Button onClick={() => this.setState({ failed: false })}>重试界面</Button>
          <a className="text-link" href="/tasks">
            返回任务中心
          </a>
        </div>
      </main>
    );
  }
}
