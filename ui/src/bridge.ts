// The page's one way to the back end: an operation per command of the manifest
// (app/commands.json) and the five event subscriptions, over the bridge object
// the app's window injects. The bridge checks nothing and adds no logic.
import manifest from "../../app/commands.json";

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
}

// What the window's user script (or the test host's shim) puts on `window`.
export interface ShellBridge {
  invoke(cmd: string, args: Record<string, unknown>): Promise<unknown>;
  listen(event: string, fn: (payload: unknown) => void): Promise<() => void>;
}

export type Operation = (...args: unknown[]) => Promise<unknown>;
export type Remover = () => void;

export interface Subscriptions {
  onChanged(handler: () => void): Promise<Remover>;
  onError(handler: (text: string) => void): Promise<Remover>;
  onConnection(handler: (payload: unknown) => void): Promise<Remover>;
  onLink(handler: (payload: unknown) => void): Promise<Remover>;
  onAttachments(handler: (payload: unknown) => void): Promise<Remover>;
}

export type FrontendApi = Subscriptions & Record<string, Operation>;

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

export function build_frontend_api(bridge: ShellBridge, commands: ManifestCommand[]): FrontendApi {
  const api: Record<string, unknown> = {};
  for (const command of commands) api[camel_case(command.name)] = operation(bridge, command);
  const subscribe = (event: string, fn: (payload: unknown) => void) => bridge.listen(event, fn);
  const subscriptions: Subscriptions = {
    onChanged: (handler) => subscribe("changed", () => handler()),
    onError: (handler) => subscribe("error", (payload) => handler(text_form(payload))),
    onConnection: (handler) => subscribe("connection", handler),
    onLink: (handler) => subscribe("link", handler),
    onAttachments: (handler) => subscribe("attachments", handler),
  };
  return Object.assign(api, subscriptions) as FrontendApi;
}

// The JSON module's rows typed as the manifest; its types are checked by the tests.
export const kManifest: ManifestCommand[] = manifest as ManifestCommand[];

export async function load_frontend_api(): Promise<FrontendApi> {
  const bridge = typeof window === "undefined" ? undefined : window.__nolvane_bridge;
  if (!bridge) throw kOutsideAppText;
  return build_frontend_api(bridge, kManifest);
}
