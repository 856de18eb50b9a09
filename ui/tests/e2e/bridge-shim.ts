// The WebSocket form of window.__nolvane_bridge, installed by Playwright with
// page.addInitScript before the page's own scripts run. It speaks the test
// host's bridge protocol: the first frame is {"token"}, then {id,cmd,args} is
// answered {id,ok} or {id,err}, and {event,payload} frames are window events.
// Everything else the page does is as in the real window.
//
// The function is sent to the browser as its source text, so it uses nothing
// from outside its own body.
export function install_bridge_shim(token: string): void {
  if (window.top !== window) return;
  type Waiter = { resolve: (value: unknown) => void; reject: (text: string) => void };
  const socket = new WebSocket(`ws://${location.host}/bridge`);
  const pending = new Map<number, Waiter>();
  const listeners = new Map<string, Set<(payload: unknown) => void>>();
  let next = 1;
  let closed = false;
  let open = false;
  const opened = new Promise<void>((resolve, reject) => {
    socket.addEventListener("open", () => {
      socket.send(JSON.stringify({ token }));
      open = true;
      resolve();
    });
    socket.addEventListener("close", () => reject("the bridge closed"));
  });
  // A call made before the socket opened still waits for it; an unused rejection is no fault.
  opened.catch(() => {});
  socket.addEventListener("message", (message: MessageEvent) => {
    const frame = JSON.parse(String(message.data));
    if (typeof frame.event === "string") {
      for (const fn of [...(listeners.get(frame.event) ?? [])]) {
        try {
          fn(frame.payload);
        } catch (e) {
          console.error(e);
        }
      }
      return;
    }
    const waiter = pending.get(frame.id);
    if (!waiter) return;
    pending.delete(frame.id);
    if ("err" in frame) waiter.reject(String(frame.err));
    else waiter.resolve(frame.ok);
  });
  socket.addEventListener("close", () => {
    closed = true;
    for (const waiter of pending.values()) waiter.reject("the bridge closed");
    pending.clear();
  });
  const bridge = Object.freeze({
    invoke(cmd: string, args: Record<string, unknown>): Promise<unknown> {
      const call = (): Promise<unknown> => {
        if (closed) return Promise.reject("the bridge closed");
        const id = next++;
        return new Promise((resolve, reject) => {
          pending.set(id, { resolve, reject });
          socket.send(JSON.stringify({ id, cmd, args }));
        });
      };
      // Sent at once once open, as the window's bridge posts its message at once:
      // a render the page queued before the call does not go first.
      return open ? call() : opened.then(call);
    },
    listen(event: string, fn: (payload: unknown) => void): Promise<() => void> {
      if (!listeners.has(event)) listeners.set(event, new Set());
      const set = listeners.get(event)!;
      const entry = (payload: unknown) => fn(payload);
      set.add(entry);
      return Promise.resolve(() => {
        set.delete(entry);
      });
    },
  });
  Object.defineProperty(window, "__nolvane_bridge", { value: bridge });
}
