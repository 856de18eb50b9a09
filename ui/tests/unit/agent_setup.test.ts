import { cleanup, fireEvent, screen, waitFor, within } from "@testing-library/svelte";
import { afterEach, describe, expect, it, vi } from "vitest";

import { SetupDialog, split_actions, split_args, test_lines } from "../../src/agent_setup.svelte";
import type { AgentSetup, ProviderInfo, TestResult } from "../../src/rows";
import { kMine, room_window } from "./agents_fixture";
import { FakeApi, fails, type Handler } from "./fake_api";
import { golden } from "./golden";

// what agent_setup answers for an agent with no setup here yet
const kNew: AgentSetup = {
  folders: [],
  skills: [],
  tools: [],
  provider: "",
  model: "",
  limits: { secs: 300, usd: 0.5, turns: 30 },
  globalClaudeMd: false,
  testPassed: null,
};
const kProviders: ProviderInfo[] = [golden("ProviderInfo"), golden("ProviderInfo.ollama")];

function deferred<T>() {
  let resolve!: (value: T) => void;
  const promise = new Promise<T>((r) => (resolve = r));
  return { promise, resolve };
}

// The setup dialog of Helper, opened from the agents panel; set_agent_setup
// answers what it was given unless a test says otherwise.
async function setup_dialog(over: Record<string, Handler> = {}) {
  const fake = await room_window({
    providers: () => kProviders,
    agent_setup: () => structuredClone(kNew),
    set_agent_setup: (_id, setup) => setup,
    ...over,
  });
  await fireEvent.click(screen.getByRole("button", { name: "Agents" }));
  const panel = await screen.findByRole("complementary", { name: "My agents" });
  await waitFor(() => expect(fake.called("providers")).toHaveLength(1));
  await fireEvent.click(within(within(panel).getByLabelText("Helper")).getByText("On this computer"));
  const dialog = await screen.findByRole("dialog", { name: "Helper on this computer" });
  return { fake, panel, dialog };
}

function sent(fake: Awaited<ReturnType<typeof setup_dialog>>["fake"]): AgentSetup[] {
  return fake.called("set_agent_setup").map((c) => c.args[1] as AgentSetup);
}

afterEach(() => {
  delete (Element.prototype as { scrollIntoView?: unknown }).scrollIntoView;
});

describe("splitting the tool fields", () => {
  it("splits arguments at runs of white space and actions at commas", () => {
    expect(split_args(" --port   8080 ")).toEqual(["--port", "8080"]);
    expect(split_args("   ")).toEqual([]);
    expect(split_actions("read,,write")).toEqual(["read", "write"]);
    expect(split_actions(" read , write ,")).toEqual(["read", "write"]);
  });

  it("writes a Test's three lines", () => {
    const rows: { result: TestResult; lines: string[] }[] = [
      { result: golden("TestResult.full"), lines: ["Hello.", "Read: notes.md", "12 s · $0.25"] },
      { result: { files: [], secs: 3, answer: "Hi" }, lines: ["Hi", "Read: no files", "3 s · cost unknown"] },
      { result: { files: ["a.md", "b.md"], secs: 1, cost: 0 }, lines: ["", "Read: a.md, b.md", "1 s · $0.00"] },
    ];
    for (const row of rows) expect(test_lines(row.result)).toEqual(row.lines);
  });
});

describe("the agent setup dialog", () => {
  it("opens a new agent with its defaults and the model field", async () => {
    const { dialog, fake } = await setup_dialog();
    expect(fake.called("agent_setup")[0].args).toEqual([kMine.id]);
    expect(within(dialog).queryByLabelText("Remove folder")).toBeNull();
    expect((within(dialog).getByLabelText("Provider") as HTMLSelectElement).value).toBe("");
    expect((within(dialog).getByRole("button", { name: "Models" }) as HTMLButtonElement).disabled).toBe(true);
    expect(within(dialog).getByPlaceholderText("model name")).toBeTruthy();
    const limit = (name: string) => (within(dialog).getByLabelText(name) as HTMLInputElement).value;
    expect([limit("seconds"), limit("USD"), limit("turns")]).toEqual(["300", "0.5", "30"]);
    expect((within(dialog).getByLabelText(/Use my global CLAUDE.md/) as HTMLInputElement).checked).toBe(false);
    expect(within(dialog).getByText("Private: no")).toBeTruthy();
  });

  it("adds a folder, a skill and a tool, each saved whole at once", async () => {
    const { dialog, fake } = await setup_dialog({ agent_pick_folder: () => "/home/ann/notes" });
    await fireEvent.click(within(dialog).getByText("Choose a folder…"));
    await waitFor(() => expect((within(dialog).getByLabelText("Folder") as HTMLInputElement).value).toBe("/home/ann/notes"));
    expect(fake.called("set_agent_setup")).toHaveLength(0);
    await fireEvent.click(within(dialog).getByLabelText("subfolders"));
    await fireEvent.click(within(dialog).getByText("Add folder"));
    expect(await within(dialog).findByText("/home/ann/notes · with subfolders")).toBeTruthy();
    await fireEvent.input(within(dialog).getByLabelText("Skill folder"), { target: { value: " /home/ann/skills/x " } });
    await fireEvent.click(within(dialog).getByText("Add skill"));
    await waitFor(() => expect(fake.called("set_agent_setup")).toHaveLength(2));
    await fireEvent.input(within(dialog).getByLabelText("Tool name"), { target: { value: "web" } });
    await fireEvent.input(within(dialog).getByLabelText("Tool command"), { target: { value: "/usr/bin/web" } });
    await fireEvent.input(within(dialog).getByLabelText("Tool arguments"), { target: { value: " --port   8080 " } });
    await fireEvent.input(within(dialog).getByLabelText("Allowed actions"), { target: { value: "read,,write" } });
    await fireEvent.click(within(dialog).getByText("Add tool"));
    expect(await within(dialog).findByText("web: /usr/bin/web")).toBeTruthy();
    expect(sent(fake).at(-1)).toEqual({
      ...kNew,
      folders: [{ path: "/home/ann/notes", subfolders: true }],
      skills: ["/home/ann/skills/x"],
      tools: [{ name: "web", command: "/usr/bin/web", args: ["--port", "8080"], allowed: ["read", "write"] }],
    });
    expect(within(dialog).getByText("Saved. A changed setup needs a new Test.")).toBeTruthy();
    await fireEvent.click(within(dialog).getByLabelText("Remove skill"));
    await waitFor(() => expect(sent(fake).at(-1)?.skills).toEqual([]));
  });

  it("names a tool's secrets and saves their values only to the key store", async () => {
    const kept = new Set<string>();
    const value = "ghp_typed_value";
    const { dialog, fake } = await setup_dialog({
      agent_setup: () => ({
        ...structuredClone(kNew),
        tools: [{ name: "gh", command: "/usr/bin/gh-mcp", args: [], allowed: ["read"], secrets: ["GH_TOKEN"] }],
      }),
      tool_secrets_kept: (names) => (names as string[]).filter((n) => kept.has(n)),
      save_tool_secret: (name) => (kept.add(name as string), null),
      remove_tool_secret: (name) => (kept.delete(name as string), null),
    });
    expect(await within(dialog).findByText("GH_TOKEN · no value kept")).toBeTruthy();
    const field = within(dialog).getByLabelText("Value of GH_TOKEN") as HTMLInputElement;
    expect(field.type).toBe("password");
    await fireEvent.input(field, { target: { value } });
    await fireEvent.click(within(dialog).getByText("Save GH_TOKEN"));
    expect(await within(dialog).findByText("GH_TOKEN · kept on this computer")).toBeTruthy();
    expect(fake.called("save_tool_secret").map((c) => c.args)).toEqual([["GH_TOKEN", value]]);
    expect((within(dialog).getByLabelText("Value of GH_TOKEN") as HTMLInputElement).value).toBe("");
    expect(fake.called("set_agent_setup")).toHaveLength(0);

    await fireEvent.input(within(dialog).getByLabelText("Tool name"), { target: { value: "mail" } });
    await fireEvent.input(within(dialog).getByLabelText("Tool command"), { target: { value: "/usr/bin/mail-mcp" } });
    await fireEvent.input(within(dialog).getByLabelText("Allowed actions"), { target: { value: "send" } });
    await fireEvent.input(within(dialog).getByLabelText("Tool secrets"), { target: { value: " MAIL_KEY, GH_TOKEN " } });
    await fireEvent.click(within(dialog).getByText("Add tool"));
    expect(await within(dialog).findByText("MAIL_KEY · no value kept")).toBeTruthy();
    expect(sent(fake)[0].tools[1]).toEqual({
      name: "mail",
      command: "/usr/bin/mail-mcp",
      args: [],
      allowed: ["send"],
      secrets: ["MAIL_KEY", "GH_TOKEN"],
    });
    expect(fake.called("tool_secrets_kept").at(-1)?.args).toEqual([["GH_TOKEN", "MAIL_KEY"]]);
    expect(JSON.stringify(fake.calls.filter((c) => c.name !== "save_tool_secret"))).not.toContain(value);

    await fireEvent.click(within(dialog).getAllByLabelText("Forget GH_TOKEN")[0]);
    await waitFor(() => expect(within(dialog).getAllByText("GH_TOKEN · no value kept")).toHaveLength(2));
    expect(fake.called("remove_tool_secret").map((c) => c.args)).toEqual([["GH_TOKEN"]]);
    expect(dialog.innerHTML).not.toContain(value);
  });

  it("empties the model and its list when the provider changes", async () => {
    const { dialog, fake } = await setup_dialog({
      agent_setup: () => ({ ...structuredClone(kNew), provider: "p1", model: "claude-sonnet" }),
      models: () => ["claude-sonnet", "claude-opus"],
    });
    await fireEvent.click(within(dialog).getByRole("button", { name: "Models" }));
    const list = (await within(dialog).findByRole("combobox", { name: "Model" })) as HTMLSelectElement;
    expect(list.value).toBe("claude-sonnet");
    expect(fake.called("models")[0].args).toEqual(["p1"]);
    await fireEvent.change(within(dialog).getByLabelText("Provider"), { target: { value: "p2" } });
    await waitFor(() => expect(fake.called("set_agent_setup")).toHaveLength(1));
    expect(sent(fake)[0]).toMatchObject({ provider: "p2", model: "" });
    expect(within(dialog).queryByRole("combobox", { name: "Model" })).toBeNull();
    expect((within(dialog).getByPlaceholderText("model name") as HTMLInputElement).value).toBe("");
  });

  it("keeps an emptied limit after the refusal, shows Not saved and scrolls to it", async () => {
    const scroll = vi.fn();
    Object.assign(Element.prototype, { scrollIntoView: scroll });
    const refusal = "invalid args `setup` for command `set_agent_setup`: invalid type: null, expected u64";
    const { dialog, fake } = await setup_dialog({ set_agent_setup: fails(refusal) });
    const secs = within(dialog).getByLabelText("seconds") as HTMLInputElement;
    await fireEvent.input(secs, { target: { value: "" } });
    await fireEvent.change(secs);
    expect(await within(dialog).findByText(`Not saved: ${refusal}`)).toBeTruthy();
    expect(sent(fake)[0].limits).toEqual({ secs: null, usd: 0.5, turns: 30 });
    expect(secs.value).toBe("");
    await waitFor(() => expect(scroll).toHaveBeenCalled());
    expect((scroll.mock.contexts[0] as HTMLElement).getAttribute("aria-label")).toBe("Outcome");
  });

  it("shows a Test's outcome, and a save during the Test leaves it", async () => {
    const test = deferred<TestResult>();
    const { dialog, fake } = await setup_dialog({ test_agent: () => test.promise });
    await fireEvent.click(within(dialog).getByText("Test"));
    expect(within(dialog).getByText("Testing: the agent reads its folder and answers. This can take a minute.")).toBeTruthy();
    expect((within(dialog).getByRole("button", { name: "Testing…" }) as HTMLButtonElement).disabled).toBe(true);
    // an edit during the Test saves at once
    await fireEvent.click(within(dialog).getByLabelText(/Use my global CLAUDE.md/));
    await waitFor(() => expect(fake.called("set_agent_setup")).toHaveLength(1));
    test.resolve({ answer: "I read it.", files: [], secs: 4 });
    const note = await within(dialog).findByText("Read: no files");
    expect(note.parentElement?.textContent).toBe("I read it.Read: no files4 s · cost unknown");
    // a save once the Test is over makes its outcome stale
    await fireEvent.click(within(dialog).getByText("Save setup"));
    await waitFor(() => expect(within(dialog).queryByText("Read: no files")).toBeNull());
  });

  it("shows an error record as a failed Test, and a pass ends the note that asks for one", async () => {
    const rows: { name: string; result: TestResult; bad: string | null }[] = [
      { name: "a pass", result: { answer: "ok", files: [], secs: 1 }, bad: null },
      { name: "an error", result: { files: [], secs: 1, error: "it broke" }, bad: "it broke" },
      { name: "an empty error", result: { answer: "", files: [], secs: 0, cost: 0.5, error: "" }, bad: "the Test failed without saying why" },
    ];
    for (const row of rows) {
      const { dialog } = await setup_dialog({ test_agent: () => row.result });
      await fireEvent.click(within(dialog).getByText("Save setup"));
      await within(dialog).findByText("Saved. A changed setup needs a new Test.");
      await fireEvent.click(within(dialog).getByText("Test"));
      await waitFor(() => expect(within(dialog).queryByText("Testing…")).toBeNull());
      const outcome = within(dialog).getByLabelText("Outcome");
      expect(outcome.querySelector(".note.good") === null, row.name).toBe(row.bad !== null);
      expect(outcome.querySelector(".note.bad")?.textContent ?? null, row.name).toBe(row.bad);
      expect(within(dialog).queryByText("Saved. A changed setup needs a new Test.") === null, row.name).toBe(row.bad === null);
      cleanup();
    }
  });

  it("clears a Test's outcome only on a save that no Test began during", async () => {
    const rows: { name: string; testFirst: boolean; kept: boolean }[] = [
      { name: "a Test begins while the save runs", testFirst: false, kept: true },
      { name: "the save begins after the Test", testFirst: true, kept: false },
    ];
    for (const row of rows) {
      const saved = deferred<AgentSetup>();
      const fake = new FakeApi({
        agent_setup: () => structuredClone(kNew),
        set_agent_setup: () => saved.promise,
        test_agent: () => ({ answer: "ok", files: [], secs: 1 }),
        agents: () => [kMine],
      });
      const d = new SetupDialog(fake.api, async () => {}, () => {});
      await d.show(kMine);
      if (row.testFirst) await d.test();
      const saving = d.save();
      if (!row.testFirst) await d.test();
      saved.resolve(structuredClone(kNew));
      await saving;
      expect(d.testResult !== null, row.name).toBe(row.kept);
    }
  });

  it("closes when its agent is deleted in the panel", async () => {
    const { panel } = await setup_dialog({ delete_agent: () => null, agents: () => [kMine] });
    const remove = within(within(panel).getByLabelText("Helper")).getByText("Delete");
    await fireEvent.click(remove);
    await fireEvent.click(within(within(panel).getByLabelText("Helper")).getByText("Really remove?"));
    await waitFor(() => expect(screen.queryByRole("dialog", { name: "Helper on this computer" })).toBeNull());
  });

  it("shows a failed load in the panel and never opens", async () => {
    const fake = await room_window({ providers: () => [], agent_setup: fails("the setup could not be read: x") });
    await fireEvent.click(screen.getByRole("button", { name: "Agents" }));
    const panel = await screen.findByRole("complementary", { name: "My agents" });
    await waitFor(() => expect(fake.called("providers")).toHaveLength(1));
    await fireEvent.click(within(within(panel).getByLabelText("Helper")).getByText("On this computer"));
    expect(await within(panel).findByText("the setup could not be read: x")).toBeTruthy();
    expect(screen.queryByRole("dialog")).toBeNull();
  });
});
