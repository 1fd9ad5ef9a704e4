import { describe, expect, it } from "vitest";
import { bannerView, downloadPercent, type Phase } from "../../src/update/banner";
import { createUpdateService } from "../../src/update/updateService";
import type { Settle, UpdateBridge } from "../../src/update/updateBridge";

function fakeBridge(over: Partial<UpdateBridge> = {}) {
  const calls: string[] = [];
  let settle: (s: Settle) => void = () => undefined;
  const stopped: string[] = [];
  const bridge: UpdateBridge = {
    check: async () => (calls.push("check"), { version: "0.5.0", selfUpdate: false }),
    openDownloadPage: async () => (calls.push("open"), null),
    readiness: async () => "not-supported",
    startDownload: async () => (calls.push("start"), null),
    install: async () => "failed",
    cancelDownload: async () => null,
    onProgress: async () => () => stopped.push("progress"),
    onSettled: async (listener) => {
      settle = listener;
      return () => stopped.push("settled");
    },
    ...over,
  };
  return { bridge, calls, stopped, settle: (s: Settle) => settle(s) };
}

describe("update service", () => {
  it("asks the desktop once per document", async () => {
    const f = fakeBridge();
    const service = createUpdateService(f.bridge);
    const [a, b] = await Promise.all([service.check(), service.check()]);
    await service.check();
    expect(a).toEqual({ version: "0.5.0", selfUpdate: false });
    expect(b).toBe(a);
    expect(f.calls).toEqual(["check"]);
  });

  it.each([
    [{ version: "  0.5.0 ", selfUpdate: true }, { version: "0.5.0", selfUpdate: true }],
    [{ version: "0.5.0", selfUpdate: "true" }, { version: "0.5.0", selfUpdate: false }],
    [{ version: "   " }, null],
    [{ version: 5 }, null],
    [null, null],
    ["0.5.0", null],
  ])("check reply %j → %j", async (reply, info) => {
    expect(await createUpdateService(fakeBridge({ check: async () => reply }).bridge).check()).toEqual(info);
  });

  it("a rejected check gives null and readiness falls back to not-supported", async () => {
    const service = createUpdateService(fakeBridge({ check: () => Promise.reject("x"), readiness: () => Promise.reject("y"), openDownloadPage: () => Promise.reject("没有浏览器") }).bridge);
    expect(await service.check()).toBeNull();
    expect(await service.readiness()).toBe("not-supported");
    await expect(service.openDownloadPage()).resolves.toBeUndefined();
  });

  it.each([
    ["busy", "busy"],
    ["not-in-applications", "not-in-applications"],
    ["not-writable", "not-writable"],
    ["not-supported", "failed"],
    [{ odd: true }, "failed"],
  ])("start refused with %j → %s, both subscriptions ended", async (value, outcome) => {
    const f = fakeBridge({ startDownload: async () => value });
    expect(await createUpdateService(f.bridge).download(() => undefined)).toBe(outcome);
    expect(f.stopped.sort()).toEqual(["progress", "settled"]);
  });

  it("a running download answers its first settle value", async () => {
    const f = fakeBridge();
    const done = createUpdateService(f.bridge).download(() => undefined);
    await new Promise((r) => setTimeout(r, 0));
    f.settle("ready");
    f.settle("failed");
    expect(await done).toBe("ready");
    expect(f.stopped.sort()).toEqual(["progress", "settled"]);
  });

  it("a failed subscription answers failed", async () => {
    const f = fakeBridge({ onSettled: () => Promise.reject("no") });
    expect(await createUpdateService(f.bridge).download(() => undefined)).toBe("failed");
    expect(f.stopped).toEqual(["progress"]);
  });

  it.each([
    [null, "failed"],
    ["busy", "busy"],
    ["not-writable", "not-writable"],
  ])("install answering %j → %s", async (value, answer) => {
    expect(await createUpdateService(fakeBridge({ install: async () => value }).bridge).installAndRestart()).toBe(answer);
  });
});

describe("downloadPercent", () => {
  it.each([
    [{ downloaded: 50, total: 200 }, 25],
    [{ downloaded: 50 }, null],
    [{ downloaded: 50, total: null }, null],
    [{ downloaded: 50, total: 0 }, null],
    [{ downloaded: 50, total: -3 }, null],
    [{ downloaded: 300, total: 200 }, 100],
    [{ downloaded: 1, total: 3 }, 33],
  ])("%j → %s", (progress, percent) => expect(downloadPercent(progress)).toBe(percent));
});

describe("banner table", () => {
  const info = { version: "0.5.0", selfUpdate: true };
  const view = (phase: Phase, busy = false, self = true) => {
    const v = bannerView({ ...info, selfUpdate: self }, phase, busy, { downloaded: 50, total: 200 });
    return [v.tone, v.text, v.actions.map((a) => `${a.key}:${a.label}:${a.variant}${a.disabled ? ":disabled" : ""}`), v.progress];
  };
  it.each([
    ["download page", view("failed", true, false), ["", "发现新版本 0.5.0", ["page:前往下载:primary", "dismiss:本次忽略:ghost"], undefined]],
    ["downloading", view("downloading"), ["", "正在下载新版本 0.5.0，可以取消。", ["cancel:取消:ghost"], 25]],
    ["ready", view("ready"), ["is-ready", "更新已下载，重启后生效。", ["restart:立即重启:primary", "later:稍后:quiet"], undefined]],
    ["failed", view("failed", true), ["is-fail", "更新没成功。你现在的版本还能用，任务都还在。", ["start:重试:primary", "website:去官网下载:quiet"], undefined]],
    [
      "not-in-applications",
      view("not-in-applications"),
      ["is-fail", expect.stringMatching(/^更新没成功。薇摩拉要放在「应用程序」.*任务都还在。$/), ["website:去官网下载:quiet", "dismiss:本次忽略:ghost"], undefined],
    ],
    [
      "not-writable",
      view("not-writable"),
      ["is-fail", expect.stringMatching(/^更新没成功。这台电脑现在登录的账户.*任务都还在。$/), ["website:去官网下载:quiet", "dismiss:本次忽略:ghost"], undefined],
    ],
    ["busy", view("found", true), ["is-busy", "发现新版本 0.5.0。有任务正在进行，完成后再更新。", ["start:立即更新:primary:disabled", "dismiss:本次忽略:ghost"], undefined]],
    ["found", view("found"), ["", "发现新版本 0.5.0", ["start:立即更新:primary", "dismiss:本次忽略:ghost"], undefined]],
  ])("%s", (_name, got, expected) => expect(got).toEqual(expected));
});
