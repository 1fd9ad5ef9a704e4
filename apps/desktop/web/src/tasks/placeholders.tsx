import { PageHeader } from "../app/components";

// The task pages arrive with the task services; until then each route shows its header.
export function TaskDetailPage() {
  return <PageHeader eyebrow="Task" title="任务详情" backTo="/tasks" backLabel="返回任务" />;
}
export function ReviewPlaceholderPage() {
  return <PageHeader eyebrow="Review" title="操作台" backTo="/tasks" backLabel="返回任务" />;
}
export function TaskResultPage() {
  return <PageHeader eyebrow="Result" title="任务结果" backTo="/tasks" backLabel="返回任务" />;
}
