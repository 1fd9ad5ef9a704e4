import { existsSync, readFileSync } from "node:fs";

// The page's content security policy as the shell serves it. CMake writes the shell's text to a file
// and hands its path in; the fallback below is that text for the default payment image domain.
export const PAYMENT_IMAGE_DOMAIN = process.env.VELMORA_PAYMENT_IMAGE_DOMAIN || "pay.velmora.invalid";

const FALLBACK =
  "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; font-src 'self' data:; " +
  `img-src 'self' data: https://*.${PAYMENT_IMAGE_DOMAIN}; connect-src 'self'; object-src 'none'; base-uri 'self'; frame-ancestors 'none'`;

export function pagePolicy(): string {
  const file = process.env.VELMORA_PAGE_POLICY_FILE;
  if (file && existsSync(file)) return readFileSync(file, "utf8").trim();
  return FALLBACK;
}
