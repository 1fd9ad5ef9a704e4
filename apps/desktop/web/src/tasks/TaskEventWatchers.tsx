// Invisible listeners the application root mounts for the window's whole life.
import { useEffect } from "react";
import { notifyTaskCompleted } from "./notifications";
import { progressStore as defaultStore, type ProgressStore } from "./progress";
import type { TaskEvent, TaskEventSource } from "./taskServices";

/** Subscribes while mounted; a subscription that arrives after the unmount is cancelled at once. */
export function useTaskEvents(service: TaskEventSource, listener: (event: TaskEvent) => void) {
  useEffect(() => {
    if (!service.subscribe) return undefined;
    let active = true;
    let stop: (() => void | Promise<void>) | null = null;
    const cancel = (f: () => void | Promise<void>) => void Promise.resolve().then(f).catch(() => undefined);
    service
      .subscribe((event) => {
        if (active) listener(event);
      })
      .then(
        (s) => (active ? (stop = s) : cancel(s)),
        () => undefined,
      );
    return () => {
      active = false;
      if (stop) cancel(stop);
    };
    // The listener is fixed for the component's life.
  }, [service]);
}

export function CompletionNotifier({ service }: { service: TaskEventSource }) {
  useTaskEvents(service, (event) => {
    if (event?.type === "completed") void notifyTaskCompleted(event.outputDir);
  });
  return null;
}

export function ProgressFeeder({ service, store = defaultStore }: { service: TaskEventSource; store?: ProgressStore }) {
  useTaskEvents(service, (event) => store.routeTaskEvent(event));
  return null;
}
