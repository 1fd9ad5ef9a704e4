// The fake desktop, injected before the page's script. It speaks the shell's transport
// (velmora:invoke / velmora:reply / velmora:callback, JSON texts in `detail`), checks command names
// and argument keys as the shell's table does, records every call and answers from a script.

export type Step = { value: unknown } | { error: unknown } | { hold: true };
export type BridgeScript = Record<string, Step | Step[]>;

export interface FakeCall {
  cmd: string;
  args: Record<string, unknown>;
}

export function installFakeBridge(script: BridgeScript) {
  type Pending = { id: number; cmd: string };
  const commands: Record<string, Record<string, "string" | "limit" | "object">> = {
    session_status: {},
    login: { email: "string", password: "string" },
    register: { email: "string", password: "string", inviteCode: "string" },
    logout: {},
    request_password_reset: { email: "string" },
    resend_activation: {},
    credit_transactions: { limit: "limit" },
    estimate_credits: { videoPath: "string" },
    create_topup_order: { productId: "string" },
    query_topup_status: { orderId: "string" },
    check_for_update: {},
    start_processing: { request: "object" },
    cancel_processing: {},
    list_user_tasks: {},
    get_user_task: { taskId: "string" },
    get_task_script_view: { taskId: "string" },
    open_result_folder: { path: "string" },
    open_download_page: {},
    app_update_readiness: {},
    start_app_update: {},
    install_app_update: {},
    cancel_app_update: {},
  };
  const framework = ["plugin:event|listen", "plugin:event|unlisten", "plugin:dialog|open", "plugin:notification|is_permission_granted", "plugin:notification|notify"];
  const defaults: Record<string, Step> = {
    check_for_update: { value: null },
    app_update_readiness: { value: "not-supported" },
    start_app_update: { error: "not-supported" },
    install_app_update: { error: "failed" },
    cancel_app_update: { value: null },
  };
  const calls: FakeCall[] = [];
  const cursors: Record<string, number> = {};
  const held: Pending[] = [];
  const listeners = new Map<number, { event: string; handler: number }>();
  let nextListener = 1;

  const reply = (id: number, body: { ok: true; value: unknown } | { ok: false; error: unknown }) =>
    window.dispatchEvent(new CustomEvent("velmora:reply", { detail: JSON.stringify({ id, ...body }) }));

  function checkArgs(cmd: string, args: Record<string, unknown>): string | null {
    for (const [key, kind] of Object.entries(commands[cmd])) {
      if (!(key in args)) return `command ${cmd} missing required key ${key}`;
      const v = args[key];
      const ok =
        kind === "string" ? typeof v === "string" : kind === "limit" ? Number.isInteger(v) && (v as number) >= 0 && (v as number) <= 65535 : !!v && typeof v === "object";
      if (!ok) return `invalid args \`${key}\` for command \`${cmd}\`: invalid type`;
    }
    return null;
  }

  function nextStep(cmd: string): Step | undefined {
    const entry = script[cmd];
    if (entry === undefined) return defaults[cmd];
    if (!Array.isArray(entry)) return entry;
    const at = cursors[cmd] ?? 0;
    cursors[cmd] = at + 1;
    return entry[Math.min(at, entry.length - 1)];
  }

  window.addEventListener("velmora:invoke", (event) => {
    const call = JSON.parse((event as CustomEvent).detail as string) as { id: number; cmd: string; args: Record<string, unknown> };
    const { id, cmd } = call;
    const args = call.args ?? {};
    calls.push({ cmd, args: JSON.parse(JSON.stringify(args)) });
    // Answered on a later task of the page's own queue, never on a timer the test's clock holds.
    queueMicrotask(() => {
      if (cmd.startsWith("plugin:")) {
        if (!framework.includes(cmd)) return reply(id, { ok: false, error: `Command ${cmd} not allowed` });
        if (cmd === "plugin:event|listen") {
          const listener = nextListener++;
          listeners.set(listener, { event: String(args.event), handler: Number(args.handler) });
          return reply(id, { ok: true, value: listener });
        }
        if (cmd === "plugin:event|unlisten") {
          listeners.delete(Number(args.eventId));
          return reply(id, { ok: true, value: null });
        }
        // Dialogs and notifications answer from the script when it has them.
        const scripted = script[cmd] !== undefined ? nextStep(cmd) : undefined;
        if (scripted && "hold" in scripted) return void held.push({ id, cmd });
        if (scripted && "error" in scripted) return reply(id, { ok: false, error: scripted.error });
        if (scripted) return reply(id, { ok: true, value: scripted.value ?? null });
        if (cmd === "plugin:notification|is_permission_granted") return reply(id, { ok: true, value: true });
        return reply(id, { ok: true, value: null });
      }
      if (!(cmd in commands)) return reply(id, { ok: false, error: `Command ${cmd} not found` });
      const invalid = checkArgs(cmd, args);
      if (invalid) return reply(id, { ok: false, error: invalid });
      const step = nextStep(cmd);
      if (!step) return reply(id, { ok: false, error: `${cmd} is not available yet` });
      if ("hold" in step) return void held.push({ id, cmd });
      if ("error" in step) return reply(id, { ok: false, error: step.error });
      reply(id, { ok: true, value: step.value ?? null });
    });
  });

  (window as unknown as Record<string, unknown>).__fake = {
    calls,
    /** Answers the oldest held call of a command. */
    release(cmd: string, step: { value: unknown } | { error: unknown }) {
      const at = held.findIndex((h) => h.cmd === cmd);
      if (at < 0) return false;
      const [{ id }] = held.splice(at, 1);
      if ("error" in step) reply(id, { ok: false, error: step.error });
      else reply(id, { ok: true, value: step.value });
      return true;
    },
    emit(event: string, payload: unknown) {
      for (const [id, l] of listeners) {
        if (l.event !== event) continue;
        window.dispatchEvent(new CustomEvent("velmora:callback", { detail: JSON.stringify({ callback: l.handler, payload: { event, id, payload } }) }));
      }
    },
    /** Listeners in place, of channels starting with `prefix` when given. */
    listenerCount: (prefix = "") => [...listeners.values()].filter((l) => l.event.startsWith(prefix)).length,
  };
}
