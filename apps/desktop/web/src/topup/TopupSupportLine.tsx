import { SUPPORT_ADDRESS } from "../config";

export function TopupSupportLine({ context }: { context: "若长时间无法生成，" | "若反复失败，" | "若持续失败，" }) {
  return (
    <p className="topup-support">
      {context}可邮件联系 <a href={`mailto:${SUPPORT_ADDRESS}`}>{SUPPORT_ADDRESS}</a>。
    </p>
  );
}
