import { chromium, type Browser, type BrowserContext, type Page } from "playwright-core";
import { execFile } from "node:child_process";
import { mkdirSync, mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { dirname, join, resolve } from "node:path";
import { fileURLToPath } from "node:url";
import { promisify } from "node:util";
import { installFakeBridge, type BridgeScript, type FakeCall, type Step } from "./fakeBridge";
import { startServer } from "./server";

const here = dirname(fileURLToPath(import.meta.url));
export const DIST = resolve(here, "../../dist");
export const SHOTS = process.env.VELMORA_WEB_SCREENSHOTS || "";

export const WIDE = { width: 960, height: 680 };
export const NARROW = { width: 620, height: 560 };

export interface Harness {
  browser: Browser;
  url: string;
  close(): Promise<void>;
}

/** Serves `dist` (the built web UI by default) to a headless chromium. */
export async function startHarness(dist = DIST): Promise<Harness> {
  const server = await startServer(dist);
  const browser = await chromium.launch({
    executablePath: process.env.VELMORA_CHROMIUM || "/usr/bin/chromium",
    headless: true,
    args: ["--no-sandbox", "--disable-gpu", "--lang=zh-CN"],
  });
  return {
    browser,
    url: server.url,
    async close() {
      await browser.close();
      await server.close();
    },
  };
}

/**
 * Builds the web UI with React's development build into a fresh folder: only there does StrictMode
 * run every effect twice (mount, clean up, mount), as it does under `vite dev`.
 */
export async function buildDevelopmentDist(): Promise<{ dir: string; remove(): void }> {
  const web = resolve(here, "../..");
  const dir = mkdtempSync(join(tmpdir(), "velmora-web-dev-"));
  await promisify(execFile)(process.execPath, [join(web, "node_modules/vite/bin/vite.js"), "build", "--outDir", dir, "--emptyOutDir", "--logLevel", "error"], {
    cwd: web,
    env: { ...process.env, NODE_ENV: "development" },
  });
  return { dir, remove: () => rmSync(dir, { recursive: true, force: true }) };
}

export interface AppPage {
  page: Page;
  context: BrowserContext;
  policyErrors: string[];
  consoleErrors: string[];
  calls(cmd?: string): Promise<FakeCall[]>;
  release(cmd: string, step: Step): Promise<boolean>;
  emit(event: string, payload: unknown): Promise<void>;
  shot(name: string): Promise<void>;
  /** Closes the context; a policy violation on the way fails the test. */
  done(): Promise<void>;
}

/** A fresh context with the fake desktop and a page clock, opened at `path`. */
export async function openApp(h: Harness, script: BridgeScript, options: { path?: string; viewport?: { width: number; height: number } } = {}): Promise<AppPage> {
  const context = await h.browser.newContext({ viewport: options.viewport ?? WIDE, locale: "zh-CN", timezoneId: "Asia/Shanghai" });
  const page = await context.newPage();
  await page.clock.install();
  await context.addInitScript(installFakeBridge, script);
  const policyErrors: string[] = [];
  const consoleErrors: string[] = [];
  page.on("console", (msg) => {
    const text = msg.text();
    if (/Content Security Policy|Refused to/i.test(text)) policyErrors.push(text);
    else if (msg.type() === "error") consoleErrors.push(text);
  });
  await page.goto(h.url + (options.path ?? "/"));
  const viewport = options.viewport ?? WIDE;
  return {
    page,
    context,
    policyErrors,
    consoleErrors,
    async calls(cmd) {
      const all = (await page.evaluate(() => (window as unknown as { __fake: { calls: FakeCall[] } }).__fake.calls)) as FakeCall[];
      return cmd ? all.filter((c) => c.cmd === cmd) : all;
    },
    release: (cmd, step) => page.evaluate(([c, s]) => (window as unknown as { __fake: { release(c: string, s: unknown): boolean } }).__fake.release(c, s), [cmd, step] as const),
    emit: (event, payload) => page.evaluate(([e, p]) => (window as unknown as { __fake: { emit(e: string, p: unknown): void } }).__fake.emit(e, p), [event, payload] as const),
    async done() {
      await context.close();
      if (policyErrors.length) throw new Error(`content security policy violated: ${policyErrors.join(" | ")}`);
    },
    async shot(name) {
      if (!SHOTS) return;
      mkdirSync(SHOTS, { recursive: true });
      await page.screenshot({ path: join(SHOTS, `${name}-${viewport.width}.png`), fullPage: true });
    },
  };
}

export const signedIn = (over: Record<string, unknown> = {}) => ({
  authenticated: true,
  credits: 1000,
  heldCredits: null,
  pendingHolds: null,
  creditsStale: false,
  cleanupFailed: false,
  email: "demo@velmora.invalid",
  invitationUser: false,
  reason: "authenticated",
  ...over,
});

export const anonymous = { authenticated: false, credits: null, heldCredits: null, pendingHolds: null, creditsStale: false, cleanupFailed: false, email: null, invitationUser: null, reason: "anonymous" };

/** Whether any element overflows the viewport sideways. */
export async function overflowsSideways(page: Page): Promise<boolean> {
  return page.evaluate(() => document.documentElement.scrollWidth > window.innerWidth);
}
