// Plain words for the error code of a failed task; the code itself stays visible as "错误编号".
export const ERROR_CODE_TEXTS: Readonly<Record<string, string>> = Object.freeze({
  UNKNOWN: "原因还没查清",
  PIPELINE_LOCKED: "上一个任务还没结束",
  INPUT_NOT_FOUND: "找不到这个视频文件",
  PERMISSION_DENIED: "没有权限读写所选的文件或文件夹",
  FFMPEG_FAILED: "读不了这个视频文件",
  FFMPEG_TIMEOUT: "读这个视频太久，停下了",
  DEPENDENCY_MISSING: "软件缺少要用的部件",
  OPENAI_AUTH: "账户验证没通过",
  OPENAI_RATE_LIMIT: "服务器太忙",
  OPENAI_QUOTA: "这次用量超过了允许的额度",
  OPENAI_TIMEOUT: "网络太慢，等不到回应",
  OPENAI_CONNECTION: "连不上网络",
  THROTTLE_TIMEOUT: "等得太久，停下了",
  JSON_SCHEMA_INVALID: "生成的结果格式不对",
  VALIDATION_FAILED: "生成的结果没通过检查",
  UPLOAD_TOO_LARGE: "视频太大，传不上去",
  HOLD_FUSE_TRIPPED: "这一集用量超出上限，已自动停下",
  HOLD_NOT_ACTIVE: "这一单已经停下了",
  HOLD_FUSE_NEAR_LIMIT: "用量接近上限，这一步没做",
  INSUFFICIENT_BALANCE: "积分不够",
  VIDEO_TOO_LONG: "视频太长",
  QUEUE_TIMEOUT: "排队太久，已退出队列",
  QUEUE_FULL: "排队的任务太多",
  QUEUE_STATUS_UNKNOWN: "查不到排队状态",
  LEASE_EXPIRED: "处理超时，已安全停下",
  JOB_ALREADY_ACTIVE: "这个账户已经有任务在跑",
  JOB_NOT_FOUND: "服务器上找不到这个任务",
  HOLD_CREATION_FAILED: "没能先预留这次要用的积分",
  AUTH_EXPIRED: "登录过期了",
  CLIENT_PROCESS_EXITED: "处理程序意外退出了",
});

/** The words for a code; an unknown code (inherited names such as "constructor" included) reads as UNKNOWN. */
export function errorCodeText(code: string): string {
  const key = String(code).trim();
  return Object.prototype.hasOwnProperty.call(ERROR_CODE_TEXTS, key) ? ERROR_CODE_TEXTS[key] : ERROR_CODE_TEXTS.UNKNOWN;
}
