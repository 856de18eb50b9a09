// The page's one way to the back end: an operation per command of the manifest
// (app/commands.json) and the five event subscriptions, over the bridge object
// the app's window injects. The bridge checks nothing and adds no logic.
// The operations' types come from the same manifest (commands.gen.ts).
import manifest from "../../app/commands.json";
import type { Commands } from "./commands.gen";
import type { LinkWaitEvent, PendingAttachments } from "./rows";

// The manifest's JSON types; "integer" is a whole number, a plain number here.
export type ManifestType = "string" | "boolean" | "integer" | "number" | "object" | "string[]";

export interface ManifestArg {
  key: string;
  type: ManifestType;
  // A nullable key is always sent, as null when no value is given.
  nullable: boolean;
}

export interface ManifestCommand {
  name: string;
  args: ManifestArg[];
  in_place: boolean;
  // the result's type for the page: a record of rows.ts, a list of them, or a JSON type
  result: string;
}

// What the window's user script (or the test host's shim) puts on `window`.
export interface ShellBridge {
  invoke(cmd: string, args: Record<string, unknown>): Promise<unknown>;
  listen(event: string, fn: (payload: unknown) => void): Promise<() => void>;
}

export type Operation = (...args: unknown[]) => Promise<unknown>;
export type Remover = () => void;

// The connection's state as the shell reports it, with the text to show.
export interface ConnectionEvent {
  state: string;
  message: string;
}

export interface Subscriptions {
  onChanged(handler: () => void): Promise<Remover>;
  onError(handler: (text: string) => void): Promise<Remover>;
  onConnection(handler: (event: ConnectionEvent) => void): Promise<Remover>;
  onLink(handler: (event: LinkWaitEvent) => void): Promise<Remover>;
  onAttachments(handler: (event: PendingAttachments) => void): Promise<Remover>;
}

// The operations as built from a manifest's rows, looked up by name.
export type OperationTable = Subscriptions & Record<string, Operation>;

// What the page uses: every command typed, as commands.gen.ts lists them.
export type FrontendApi = Subscriptions & Commands;

export const kOutsideAppText = "nolvane must run inside its app";

declare global {
  interface Window {
    __nolvane_bridge?: ShellBridge;
  }
}

export function camel_case(name: string): string {
  return name.replace(/_([a-z0-9])/g, (_, c: string) => c.toUpperCase());
}

// A failure that is not a text is shown through its text form.
function failure_text(e: unknown): string {
  if (typeof e === "string") return e;
  if (e instanceof Error) return e.message;
  return text_form(e);
}

function text_form(value: unknown): string {
  if (typeof value === "string") return value;
  try {
    const json = JSON.stringify(value);
    if (json !== undefined) return json;
  } catch {
    // a value JSON cannot write still has a text form
  }
  return String(value);
}

function operation(bridge: ShellBridge, command: ManifestCommand): Operation {
  return async (...values: unknown[]) => {
    const args: Record<string, unknown> = {};
    command.args.forEach((arg, i) => {
      const value = values[i];
      if (arg.nullable) {
        args[arg.key] = value === undefined || value === null ? null : value;
      } else if (value !== undefined) {
        args[arg.key] = value;
      }
    });
    try {
      return await bridge.invoke(command.name, args);
    } catch (e) {
      throw failure_text(e);
    }
  };
}

export function build_frontend_api(bridge: ShellBridge, commands: ManifestCommand[]): OperationTable {
  const api: Record<string, unknown> = {};
  for (const command of commands) api[camel_case(command.name)] = operation(bridge, command);
  const subscribe = (event: string, fn: (payload: unknown) => void) => bridge.listen(event, fn);
  const subscriptions: Subscriptions = {
    onChanged: (handler) => subscribe("changed", () => handler()),
    onError: (handler) => subscribe("error", (payload) => handler(text_form(payload))),
    // the shell writes these payloads from the same records; they pass unchanged
    onConnection: (handler) => subscribe("connection", (payload) => handler(payload as ConnectionEvent)),
    onLink: (handler) => subscribe("link", (payload) => handler(payload as LinkWaitEvent)),
    onAttachments: (handler) => subscribe("attachments", (payload) => handler(payload as PendingAttachments)),
  };
  return Object.assign(api, subscriptions) as OperationTable;
}

// The JSON module's rows typed as the manifest; its types are checked by the tests.
export const kManifest: ManifestCommand[] = manifest as ManifestCommand[];

export async function load_frontend_api(): Promise<FrontendApi> {
  const bridge = typeof window === "undefined" ? undefined : window.__nolvane_bridge;
  if (!bridge) throw kOutsideAppText;
  // commands.gen.ts is written from this manifest (commands_gen.test.ts holds them together)
  return build_frontend_api(bridge, kManifest) as unknown as FrontendApi;
}
