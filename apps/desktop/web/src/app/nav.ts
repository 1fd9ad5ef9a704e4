export interface NavItem {
  label: string;
  to: string;
  isCurrent(pathname: string, search: string): boolean;
}

const filterOf = (search: string) => new URLSearchParams(search).get("filter");

export const NAV_ITEMS: readonly NavItem[] = [
  {
    label: "任务",
    to: "/tasks",
    isCurrent: (path, search) =>
      path.startsWith("/tasks") && path !== "/tasks/new" && !path.endsWith("/review") && filterOf(search) !== "needs-attention",
  },
  { label: "新建任务", to: "/tasks/new", isCurrent: (path) => path === "/tasks/new" },
  {
    label: "操作台",
    to: "/tasks?filter=needs-attention",
    isCurrent: (path, search) => (path === "/tasks" && filterOf(search) === "needs-attention") || path.endsWith("/review"),
  },
  { label: "账户", to: "/account", isCurrent: (path) => path.startsWith("/account") },
];
