const grouping = new Intl.NumberFormat("zh-CN", { maximumFractionDigits: 0, useGrouping: true });

export function formatCredits(value: unknown): string {
  return typeof value === "number" && Number.isSafeInteger(value) ? grouping.format(value) : "—";
}
