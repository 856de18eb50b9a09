// What the measurements read inside the page: every bridge call with the
// times it was sent and answered, every window event, and two waits tied to
// the page's frames. Installed with page.addInitScript before the bridge
// shim, so the shim's socket is the one observed; the function is sent as
// its source text and uses nothing from outside its own body.
export interface ProbeCall {
  cmd: string;
  args: Record<string, unknown>;
  sent: number;
  answered: number | null;
}

export interface Probe {
  calls: ProbeCall[];
  events: { event: string; at: number }[];
  socket: WebSocket | null;
  // Resolves in the frame callback where `test` first holds, with its time.
  until(test: () => boolean, limit_ms: number): Promise<number>;
  // The time just after the current frame has been painted.
  after_paint(): Promise<number>;
  // A window event as if the back end had sent it.
  emit(event: string, payload: unknown): void;
  // Answers given in the page instead of the host's, by command: for rows the
  // seeded store cannot hold.
  fake: Record<string, unknown>;
}

declare global {
  interface Window {
    __probe?: Probe;
  }
}

export function install_probe(): void {
  if (window.top !== window) return;
  const probe: Probe = {
    calls: [],
    events: [],
    socket: null,
    until(test, limit_ms) {
      const start = performance.now();
      return new Promise((resolve, reject) => {
        const step = () => {
          if (test()) resolve(performance.now());
          else if (performance.now() - start > limit_ms) reject(new Error(`not within ${limit_ms} ms`));
          else requestAnimationFrame(step);
        };
        requestAnimationFrame(step);
      });
    },
    after_paint() {
      return new Promise((resolve) => setTimeout(() => resolve(performance.now()), 0));
    },
    emit(event, payload) {
      probe.socket?.dispatchEvent(new MessageEvent("message", { data: JSON.stringify({ event, payload }) }));
    },
    fake: {},
  };
  const Native = window.WebSocket;
  class Observed extends Native {
    constructor(url: string | URL, protocols?: string | string[]) {
      super(url, protocols);
      probe.socket = this;
      const open = new Map<number, ProbeCall>();
      // registered before the shim's own listener, so answers are timed before the page sees them
      this.addEventListener("message", (m: MessageEvent) => {
        const at = performance.now();
        // the head alone: parsing a 2.6 MB answer a second time would be measured too
        const head = String(m.data).slice(0, 80);
        const event = /^\{"event":"([^"]+)"/.exec(head);
        if (event) {
          probe.events.push({ event: event[1], at });
          return;
        }
        const id = /^\{"id":(\d+)/.exec(head);
        const call = id ? open.get(Number(id[1])) : undefined;
        if (call) call.answered = at;
        if (id) open.delete(Number(id[1]));
      });
      const send = this.send.bind(this);
      this.send = (data: string | ArrayBufferLike | Blob | ArrayBufferView) => {
        if (typeof data === "string") {
          const frame = JSON.parse(data);
          if (typeof frame.cmd === "string") {
            const call = { cmd: frame.cmd, args: frame.args ?? {}, sent: performance.now(), answered: null };
            open.set(frame.id, call);
            probe.calls.push(call);
            if (Object.hasOwn(probe.fake, frame.cmd)) {
              const ok = probe.fake[frame.cmd];
              setTimeout(() => this.dispatchEvent(new MessageEvent("message", { data: JSON.stringify({ id: frame.id, ok }) })), 0);
              return;
            }
          }
        }
        send(data);
      };
    }
  }
  window.WebSocket = Observed;
  window.__probe = probe;
}
