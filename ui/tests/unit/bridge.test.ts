import { afterEach, describe, expect, it } from "vitest";

import manifest from "../../../app/commands.json";
import {
  build_frontend_api,
  camel_case,
  kManifest,
  kOutsideAppText,
  load_frontend_api,
  type ManifestCommand,
  type OperationTable,
  type ShellBridge,
} from "../../src/bridge";

interface Call {
  cmd: string;
  args: Record<string, unknown>;
  json: string;
}

// A bridge that records what goes out and lets the test emit events.
function recording_bridge(answer: (cmd: string) => Promise<unknown> = async () => null) {
  const calls: Call[] = [];
  const listeners = new Map<string, Set<(payload: unknown) => void>>();
  const bridge: ShellBridge = {
    invoke: (cmd, args) => {
      calls.push({ cmd, args, json: JSON.stringify(args) });
      return answer(cmd);
    },
    listen: async (event, fn) => {
      if (!listeners.has(event)) listeners.set(event, new Set());
      const wrapped = (p: unknown) => fn(p);
      listeners.get(event)!.add(wrapped);
      return () => listeners.get(event)!.delete(wrapped);
    },
  };
  const emit = (event: string, payload: unknown) => listeners.get(event)?.forEach((fn) => fn(payload));
  return { bridge, calls, emit };
}

// The rows of the full command table that the bridge's edge cases name.
const kEdgeCommands: ManifestCommand[] = [
  { name: "status", args: [], in_place: false, result: "AppStatus" },
  {
    name: "search",
    args: [
      { key: "query", type: "string", nullable: false },
      { key: "room", type: "string", nullable: true },
    ],
    in_place: false,
    result: "null",
  },
  {
    name: "signup",
    args: [
      { key: "displayName", type: "string", nullable: false },
      { key: "nickname", type: "string", nullable: false },
      { key: "invitation", type: "string", nullable: true },
    ],
    in_place: false,
    result: "null",
  },
  {
    name: "add_provider",
    args: [
      { key: "kind", type: "string", nullable: false },
      { key: "baseUrl", type: "string", nullable: true },
      { key: "key", type: "string", nullable: true },
    ],
    in_place: false,
    result: "null",
  },
  {
    name: "set_agent_room",
    args: [
      { key: "id", type: "string", nullable: false },
      { key: "room", type: "string", nullable: false },
      { key: "reacts", type: "boolean", nullable: false },
      { key: "answers", type: "boolean", nullable: false },
      { key: "files", type: "boolean", nullable: false },
    ],
    in_place: false,
    result: "null",
  },
];

afterEach(() => {
  delete window.__nolvane_bridge;
});

describe("operations", () => {
  const rows: { name: string; op: string; values: unknown[]; cmd: string; json: string }[] = [
    { name: "status sends an empty object", op: "status", values: [], cmd: "status", json: "{}" },
    {
      name: "search without a room sends null",
      op: "search",
      values: ["cats"],
      cmd: "search",
      json: '{"query":"cats","room":null}',
    },
    {
      name: "search with an empty room keeps the empty text",
      op: "search",
      values: ["cats", ""],
      cmd: "search",
      json: '{"query":"cats","room":""}',
    },
    {
      name: "search with an explicit null room",
      op: "search",
      values: ["cats", null],
      cmd: "search",
      json: '{"query":"cats","room":null}',
    },
    {
      name: "sign-up without an invitation sends null",
      op: "signup",
      values: ["Ann", "ann"],
      cmd: "signup",
      json: '{"displayName":"Ann","nickname":"ann","invitation":null}',
    },
    {
      name: "a provider with its kind alone sends both optional keys as null",
      op: "addProvider",
      values: ["anthropic"],
      cmd: "add_provider",
      json: '{"kind":"anthropic","baseUrl":null,"key":null}',
    },
    {
      // 0 and false are values, never "absent"
      name: "falsy values pass unchanged, in the table's key order",
      op: "setAgentRoom",
      values: ["a1", "r1", false, 0, true],
      cmd: "set_agent_room",
      json: '{"id":"a1","room":"r1","reacts":false,"answers":0,"files":true}',
    },
    {
      // a key that is not nullable is never filled in
      name: "a missing required value is left out",
      op: "search",
      values: [],
      cmd: "search",
      json: '{"room":null}',
    },
  ];
  for (const row of rows) {
    it(row.name, async () => {
      const { bridge, calls } = recording_bridge();
      const api = build_frontend_api(bridge, kEdgeCommands);
      await api[row.op](...row.values);
      expect(calls).toHaveLength(1);
      expect(calls[0].cmd).toBe(row.cmd);
      expect(calls[0].json).toBe(row.json);
    });
  }

  it("hands the result over unchanged and a failure as its text", async () => {
    const result = { stage: "login", list: [1, 2] };
    const answers: Record<string, () => Promise<unknown>> = {
      status: async () => result,
      search: async () => {
        throw "the room is not known";
      },
      signup: async () => {
        throw new Error("the nickname is taken");
      },
      add_provider: async () => {
        throw { code: 7 };
      },
    };
    const { bridge } = recording_bridge((cmd) => answers[cmd]());
    const api = build_frontend_api(bridge, kEdgeCommands);
    await expect(api.status()).resolves.toBe(result);
    await expect(api.search("x")).rejects.toBe("the room is not known");
    await expect(api.signup("a", "b")).rejects.toBe("the nickname is taken");
    await expect(api.addProvider("k")).rejects.toBe('{"code":7}');
  });
});

describe("subscriptions", () => {
  it("an error payload that is not a text arrives as its text form", async () => {
    const { bridge, emit } = recording_bridge();
    const api = build_frontend_api(bridge, []);
    const seen: string[] = [];
    await api.onError((t) => seen.push(t));
    emit("error", "plain text");
    emit("error", { reason: "x" });
    emit("error", 42);
    expect(seen).toEqual(["plain text", '{"reason":"x"}', "42"]);
  });

  it("changed gives its handler nothing; the others pass the payload unchanged", async () => {
    const { bridge, emit } = recording_bridge();
    const api = build_frontend_api(bridge, []);
    const seen: unknown[][] = [];
    await api.onChanged((...a: unknown[]) => seen.push(["changed", ...a]));
    await api.onConnection((p) => seen.push(["connection", p]));
    await api.onLink((p) => seen.push(["link", p]));
    await api.onAttachments((p) => seen.push(["attachments", p]));
    const connection = { state: "connected", message: "" };
    const pending = { room: "r", pending: [] };
    emit("changed", null);
    emit("connection", connection);
    emit("link", null);
    emit("attachments", pending);
    expect(seen).toEqual([["changed"], ["connection", connection], ["link", null], ["attachments", pending]]);
    expect(seen[1][1]).toBe(connection);
  });

  it("a remover ends only its own subscription", async () => {
    const { bridge, emit } = recording_bridge();
    const api = build_frontend_api(bridge, []);
    const seen: string[] = [];
    const first = await api.onChanged(() => seen.push("first"));
    await api.onChanged(() => seen.push("second"));
    emit("changed", null);
    first();
    emit("changed", null);
    expect(seen).toEqual(["first", "second", "second"]);
  });
});

describe("load_frontend_api", () => {
  it("fails outside the app with the fixed text", async () => {
    await expect(load_frontend_api()).rejects.toBe(kOutsideAppText);
    expect(kOutsideAppText).toBe("nolvane must run inside its app");
  });

  it("builds one camel-case operation per manifest command and the five subscriptions", async () => {
    const { bridge, calls } = recording_bridge();
    window.__nolvane_bridge = bridge;
    const api = (await load_frontend_api()) as unknown as OperationTable;
    const commands = manifest as ManifestCommand[];
    const names = commands.map((c) => camel_case(c.name));
    expect(new Set(names).size).toBe(commands.length);
    for (const name of names) expect(typeof api[name]).toBe("function");
    for (const sub of ["onChanged", "onError", "onConnection", "onLink", "onAttachments"]) {
      expect(typeof api[sub]).toBe("function");
    }
    expect(Object.keys(api)).toHaveLength(commands.length + 5);
    await api.suggestDigits();
    expect(calls.at(-1)).toMatchObject({ cmd: "suggest_digits", json: "{}" });
  });

  it("reads the whole manifest: 120 commands, known types, nullable keys", () => {
    const known = new Set(["string", "boolean", "integer", "number", "object", "string[]"]);
    expect(kManifest).toHaveLength(120);
    for (const command of kManifest) {
      for (const arg of command.args) {
        expect(known.has(arg.type), `${command.name}.${arg.key}: ${arg.type}`).toBe(true);
        expect(typeof arg.nullable, `${command.name}.${arg.key}`).toBe("boolean");
      }
    }
    expect(kManifest.some((c) => c.args.some((a) => a.type === "integer"))).toBe(true);
    expect(kManifest.some((c) => c.args.some((a) => a.nullable))).toBe(true);
  });

  it("sends integer arguments as numbers and nullable keys as null from the manifest", async () => {
    const { bridge, calls } = recording_bridge();
    window.__nolvane_bridge = bridge;
    const api = await load_frontend_api();
    const rows: { name: string; op: () => Promise<unknown>; json: string }[] = [
      {
        name: "integer index",
        op: () => api.saveFile("r", "m", 2),
        json: '{"room":"r","message":"m","index":2}',
      },
      { name: "nullable room left out", op: () => api.ownNames(), json: '{"room":null}' },
      { name: "nullable room given", op: () => api.ownNames("r"), json: '{"room":"r"}' },
      {
        name: "nullable invitation left out",
        op: () => api.signup("Ann", "ann.123"),
        json: '{"displayName":"Ann","nickname":"ann.123","invitation":null}',
      },
    ];
    for (const row of rows) {
      await row.op();
      expect(calls.at(-1)?.json, row.name).toBe(row.json);
    }
  });

  it("names operations by plain camel case, without exceptions", () => {
    const rows: [string, string][] = [
      ["back_up_now", "backUpNow"],
      ["install_for_claude_code", "installForClaudeCode"],
      ["status", "status"],
      ["accept_key_change", "acceptKeyChange"],
    ];
    for (const [name, op] of rows) expect(camel_case(name), name).toBe(op);
  });
});
