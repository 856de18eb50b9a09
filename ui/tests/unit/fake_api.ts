// A FrontendApi for component tests: every manifest command, answering from
// handlers the test gives and "<name> is not built yet" otherwise (as the app
// does for a body that has not landed), with each call recorded in order.
import { camel_case, type FrontendApi, kManifest } from "../../src/bridge";
import type { CommandName } from "../../src/commands.gen";
import type { MessageView } from "../../src/rows";

export type Handler = (...args: unknown[]) => unknown;

export interface Call {
  name: string;
  args: unknown[];
}

export class FakeApi {
  readonly calls: Call[] = [];
  readonly api: FrontendApi;
  private readonly handlers = new Map<string, Handler>();
  private readonly listeners = new Map<string, ((payload: unknown) => void)[]>();

  constructor(handlers: Partial<Record<CommandName, Handler>> = {}) {
    for (const [name, handler] of Object.entries(handlers)) if (handler) this.handlers.set(name, handler);
    const api: Record<string, unknown> = {};
    for (const command of kManifest) {
      api[camel_case(command.name)] = async (...args: unknown[]) => {
        this.calls.push({ name: command.name, args });
        const handler = this.handlers.get(command.name);
        if (!handler) throw `${command.name} is not built yet`;
        return await handler(...args);
      };
    }
    const listen = (event: string) => async (fn: (payload: unknown) => void) => {
      this.listeners.set(event, [...(this.listeners.get(event) ?? []), fn]);
      return () => {};
    };
    Object.assign(api, {
      onChanged: listen("changed"),
      onError: listen("error"),
      onConnection: listen("connection"),
      onLink: listen("link"),
      onAttachments: listen("attachments"),
    });
    this.api = api as unknown as FrontendApi;
  }

  on(name: CommandName, handler: Handler): this {
    this.handlers.set(name, handler);
    return this;
  }

  emit(event: string, payload: unknown = null): void {
    for (const fn of this.listeners.get(event) ?? []) fn(payload);
  }

  names(): string[] {
    return this.calls.map((c) => c.name);
  }

  called(name: string): Call[] {
    return this.calls.filter((c) => c.name === name);
  }
}

// A failure the way the bridge gives it: the command's own text.
export function fails(text: string): Handler {
  return () => Promise.reject(text);
}

// The back end's `messages` over the rows `all` gives, ordered by time: the
// whole list; with `from`, the rows dated from it on; with `older`, that many
// of the newest messages dated before `from` and every row from the time of
// the oldest of them; with `newer`, that many of the oldest dated from `from`
// on and every row up to the time of the newest of them; with `before`, the
// rows dated before it.
export function timeline_of(all: () => MessageView[]): Handler {
  return (_room, from, older, newer, until) => {
    let rows = all();
    const start = typeof from === "number" ? from : null;
    if (typeof until === "number") rows = rows.filter((m) => m.at < until);
    if (typeof newer === "number") {
      const after = start === null ? rows : rows.filter((m) => m.at >= start);
      const messages = after.filter((m) => m.kind === "message");
      if (newer === 0) return [];
      if (messages.length < newer) return after;
      const last = messages[newer - 1].at;
      return after.filter((m) => m.at <= last);
    }
    if (typeof older !== "number") return start === null ? rows : rows.filter((m) => m.at >= start);
    const before = start === null ? rows : rows.filter((m) => m.at < start);
    const messages = before.filter((m) => m.kind === "message");
    if (messages.length < older) return before;
    const first = messages[messages.length - older].at;
    return before.filter((m) => m.at >= first);
  };
}
