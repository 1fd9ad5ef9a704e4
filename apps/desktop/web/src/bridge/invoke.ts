// The page's only way to the desktop: CustomEvents on window, answered by the shell's isolated
// script world. Each call carries an id; the reply with that id settles it.

type Reply = { id: number; ok: true; value: unknown } | { id: number; ok: false; error: unknown };

const pending = new Map<number, { resolve: (v: unknown) => void; reject: (e: unknown) => void }>();
const callbacks = new Map<number, (payload: unknown) => void>();
let nextCallId = 1;
let nextCallbackId = 1;
let wired = false;

function parseDetail(detail: unknown): unknown {
  if (typeof detail !== "string") return detail;
  try {
    return JSON.parse(detail);
  } catch {
    return undefined;
  }
}

function wire() {
  if (wired || typeof window === "undefined") return;
  wired = true;
  window.addEventListener("velmora:reply", (event) => {
    const reply = parseDetail((event as CustomEvent).detail) as Reply | undefined;
    if (!reply || typeof reply !== "object" || typeof reply.id !== "number") return;
    const call = pending.get(reply.id);
    if (!call) return;
    pending.delete(reply.id);
    if (reply.ok) call.resolve(reply.value ?? null);
    else call.reject(reply.error);
  });
  window.addEventListener("velmora:callback", (event) => {
    const message = parseDetail((event as CustomEvent).detail) as { callback?: unknown; payload?: unknown } | undefined;
    if (!message || typeof message.callback !== "number") return;
    callbacks.get(message.callback)?.(message.payload);
  });
}

/** Calls a desktop command; resolves its JSON value, rejects with the desktop's error value itself. */
export function invoke<T = unknown>(cmd: string, args: Record<string, unknown> = {}, options?: unknown): Promise<T> {
  void options; // the shell's transport has no per-call options
  wire();
  const id = nextCallId++;
  return new Promise<T>((resolve, reject) => {
    pending.set(id, { resolve: resolve as (v: unknown) => void, reject });
    window.dispatchEvent(new CustomEvent("velmora:invoke", { detail: JSON.stringify({ id, cmd, args }) }));
  });
}

/** Registers a page function the desktop can call back; returns its numeric id. */
export function transformCallback(callback: (payload: unknown) => void, once = false): number {
  wire();
  const id = nextCallbackId++;
  callbacks.set(id, (payload) => {
    if (once) callbacks.delete(id);
    callback(payload);
  });
  return id;
}

export function removeCallback(id: number) {
  callbacks.delete(id);
}

export type Unlisten = () => Promise<void>;

/** Subscribes to a desktop event channel; the handler receives each event's payload. */
export async function listenEvent<T = unknown>(event: string, handler: (payload: T) => void): Promise<Unlisten> {
  const callbackId = transformCallback((message) => {
    handler((message as { payload: T } | null)?.payload as T);
  });
  let eventId: unknown;
  try {
    eventId = await invoke("plugin:event|listen", { event, target: { kind: "Any" }, handler: callbackId });
  } catch (error) {
    removeCallback(callbackId);
    throw error;
  }
  return async () => {
    removeCallback(callbackId);
    await invoke("plugin:event|unlisten", { event, eventId });
  };
}
