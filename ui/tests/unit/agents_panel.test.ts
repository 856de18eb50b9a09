import { cleanup, fireEvent, render, screen, waitFor, within } from "@testing-library/svelte";
import { afterEach, describe, expect, it, vi } from "vitest";

import MainWindow from "../../src/MainWindow.svelte";
import type { AgentSummary, BackupStatus, OutsideAgentAdded, OutsideRequestPreview, ProviderInfo } from "../../src/rows";
import { kMine, room_window } from "./agents_fixture";
import { FakeApi, fails, type Handler } from "./fake_api";
import { golden } from "./golden";
import { kOffStatus, settings_handlers } from "./settings_fixture";

const kOutside: AgentSummary = { ...golden<AgentSummary>("AgentSummary.full"), id: "0u70u70u70u7", name: "Scout" };
const kOther: AgentSummary = { ...kMine, id: "07e807e807e8", name: "Other" };
const kPreview = golden<OutsideRequestPreview>("OutsideRequestPreview.model");
const kAdded = golden<OutsideAgentAdded>("OutsideAgentAdded");
const kLine = "nolvane-connector-request:1:abcdef";

async function agents_panel(over: Record<string, Handler> = {}) {
  const fake = await room_window({ providers: () => [], ...over });
  const before = fake.called("agents").length;
  await fireEvent.click(screen.getByRole("button", { name: "Agents" }));
  await waitFor(() => expect(fake.called("providers")).toHaveLength(1));
  expect(fake.called("agents")).toHaveLength(before + 1);
  const panel = screen.getByRole("complementary", { name: "My agents" });
  return { fake, panel };
}

afterEach(() => {
  vi.restoreAllMocks();
});

describe("the agents panel", () => {
  it("says where each agent runs, with the buttons its kind has", async () => {
    const far: AgentSummary = { ...kMine, id: "fa7fa7fa7fa7", name: "Far", runnable: false, needsTest: true };
    const untested: AgentSummary = { ...kMine, id: "7e57e57e57e5", name: "Untested", needsTest: true };
    const { panel } = await agents_panel({
      agents: () => [kMine, kOutside, far, { ...kOther, computers: ["desk-1", "laptop-2"] }, untested],
    });
    const rows: { name: string; line: string; setup: boolean; remove: string }[] = [
      { name: "Helper", line: "this computer", setup: true, remove: "Delete" },
      { name: "Scout", line: "outside · private · Claude API · claude-sonnet", setup: false, remove: "Remove outside agent" },
      { name: "Far", line: "cannot run on this computer", setup: true, remove: "Delete" },
      { name: "Other", line: "desk-1, laptop-2", setup: true, remove: "Delete" },
      { name: "Untested", line: "needs a Test on this computer", setup: true, remove: "Delete" },
    ];
    for (const row of rows) {
      const el = within(panel).getByLabelText(row.name);
      expect(el.querySelector(".xs.mf")?.textContent?.replace(/\s+/g, " ").trim(), row.name).toBe(row.line);
      expect(within(el).queryByText("On this computer") !== null, row.name).toBe(row.setup);
      expect(within(el).getByText(row.remove), row.name).toBeTruthy();
    }
    expect(within(within(panel).getByLabelText("Scout")).getByText("runs on another computer")).toBeTruthy();
  });

  it("arms A, then B, and deletes B on its second click", async () => {
    let agents = [kMine, kOther];
    const { panel, fake } = await agents_panel({
      agents: () => agents,
      delete_agent: (id) => {
        agents = agents.filter((a) => a.id !== id);
        return null;
      },
    });
    await fireEvent.click(within(within(panel).getByLabelText("Helper")).getByText("Delete"));
    expect(within(within(panel).getByLabelText("Helper")).getByText("Really remove?")).toBeTruthy();
    await fireEvent.click(within(within(panel).getByLabelText("Other")).getByText("Delete"));
    expect(within(within(panel).getByLabelText("Helper")).getByText("Delete")).toBeTruthy();
    expect(fake.called("delete_agent")).toHaveLength(0);
    await fireEvent.click(within(within(panel).getByLabelText("Other")).getByText("Really remove?"));
    await waitFor(() => expect(within(panel).queryByLabelText("Other")).toBeNull());
    expect(fake.called("delete_agent").map((c) => c.args)).toEqual([[kOther.id]]);
    expect(within(panel).getByLabelText("Helper")).toBeTruthy();
  });

  it("makes and renames an agent, and shows a refusal in the panel error", async () => {
    const { panel, fake } = await agents_panel({
      create_agent: () => kOther,
      rename_agent: fails("an agent's name is at most 40 characters"),
    });
    const make = within(panel).getByRole("button", { name: "Make" }) as HTMLButtonElement;
    expect(make.disabled).toBe(true);
    await fireEvent.input(within(panel).getByPlaceholderText("a name, like importer"), { target: { value: " importer " } });
    await fireEvent.click(make);
    expect(await within(panel).findByText("Agent made. Set it up on this computer to run it here.")).toBeTruthy();
    expect(fake.called("create_agent")[0].args).toEqual(["importer"]);
    await fireEvent.click(within(within(panel).getByLabelText("Helper")).getByText("Rename"));
    await fireEvent.input(within(panel).getByLabelText("New name"), { target: { value: "x".repeat(41) } });
    await fireEvent.click(within(within(panel).getByLabelText("Helper")).getByText("Save"));
    expect(await within(panel).findByText("an agent's name is at most 40 characters")).toBeTruthy();
    expect(within(panel).getByLabelText("New name")).toBeTruthy();
  });

  it("saves an emptied limit as 0 and shows the refusal", async () => {
    const { panel, fake } = await agents_panel({ set_agent_limit: fails("a posting limit is a whole number from 1 to 600") });
    const field = within(panel).getByLabelText("posts on its own at most") as HTMLInputElement;
    expect(field.value).toBe("6");
    await fireEvent.input(field, { target: { value: "" } });
    await fireEvent.click(within(panel).getByText("Save limit"));
    expect(await within(panel).findByText("a posting limit is a whole number from 1 to 600")).toBeTruthy();
    expect(fake.called("set_agent_limit")[0].args).toEqual([kMine.id, 0]);
  });

  it("is refused while Settings shows a recovery key not yet written down", async () => {
    let status: BackupStatus = { ...kOffStatus, dropboxFolders: [{ kind: "personal", name: "Dropbox · Personal" }] };
    const fake = new FakeApi(
      settings_handlers({
        backup_status: () => status,
        backup_turn_on: () => {
          status = { ...kOffStatus, on: true, place: "Dropbox · Work" };
          return { key: "ABCD-EFGH-JKLM-NPQR-STUV-WXYZ-2345-6789" };
        },
        drafts: () => [],
      }),
    );
    render(MainWindow, { api: fake.api, error: "", connection: "" });
    await fireEvent.click(screen.getByRole("button", { name: "Settings" }));
    await waitFor(() => expect(fake.names()).toContain("invites"));
    const backup = await screen.findByRole("region", { name: "Backup" });
    await fireEvent.click(await within(backup).findByText(/^Back up into your Dropbox/));
    await waitFor(() => expect(backup.querySelectorAll(".keybox")).toHaveLength(8));
    const calls = fake.calls.length;
    await fireEvent.click(screen.getByRole("button", { name: "Agents" }));
    expect(screen.queryByRole("complementary", { name: "My agents" })).toBeNull();
    expect(fake.names().slice(calls)).toEqual([]);
    await fireEvent.click(within(backup).getByLabelText("I wrote it down"));
    await fireEvent.click(screen.getByRole("button", { name: "Agents" }));
    expect(await screen.findByRole("complementary", { name: "My agents" })).toBeTruthy();
  });
});

describe("the outside-agent form", () => {
  it("goes from the line to the preview to the identity line, which Copy writes exactly", async () => {
    const writeText = vi.fn(async () => {});
    Object.defineProperty(navigator, "clipboard", { value: { writeText }, configurable: true });
    const { panel, fake } = await agents_panel({ outside_request_preview: () => kPreview, add_outside_agent: () => kAdded });
    const form = within(panel).getByRole("region", { name: "Add an outside agent" });
    const check = within(form).getByRole("button", { name: "Check" }) as HTMLButtonElement;
    expect(check.disabled).toBe(true);
    await fireEvent.input(within(form).getByLabelText("Request line"), { target: { value: "   " } });
    expect(check.disabled).toBe(true);
    await fireEvent.input(within(form).getByLabelText("Request line"), { target: { value: ` ${kLine} ` } });
    await fireEvent.click(check);
    expect((await within(form).findByLabelText("Fingerprint")).textContent).toBe("ab12 cd34");
    expect(within(form).getByText(/^nolvane checks this agent’s posts only/)).toBeTruthy();
    expect(fake.called("add_outside_agent")).toHaveLength(0);
    await fireEvent.click(within(form).getByText("Add this agent"));
    expect((await within(form).findByLabelText("Identity line")).textContent).toBe(kAdded.identityLine);
    await fireEvent.click(within(form).getByText("Copy"));
    expect(await within(form).findByText("Copied")).toBeTruthy();
    expect(writeText.mock.calls).toEqual([[kAdded.identityLine]]);
    // the pasted line went to these two commands only
    const withLine = fake.calls.filter((c) => c.args.some((a) => typeof a === "string" && a.includes(kLine)));
    expect(withLine.map((c) => [c.name, c.args])).toEqual([
      ["outside_request_preview", [kLine]],
      ["add_outside_agent", [kLine]],
    ]);
    await fireEvent.click(within(form).getByText("Done"));
    expect((within(form).getByLabelText("Request line") as HTMLInputElement).value).toBe("");
  });

  it("keeps the preview with the error when adding fails", async () => {
    const { panel } = await agents_panel({
      outside_request_preview: () => kPreview,
      add_outside_agent: fails("this line was made by a newer nolvane; update nolvane"),
    });
    const form = within(panel).getByRole("region", { name: "Add an outside agent" });
    await fireEvent.input(within(form).getByLabelText("Request line"), { target: { value: kLine } });
    await fireEvent.keyDown(within(form).getByLabelText("Request line"), { key: "Enter" });
    await fireEvent.click(await within(form).findByText("Add this agent"));
    expect(await within(form).findByText("this line was made by a newer nolvane; update nolvane")).toBeTruthy();
    expect(within(form).getByLabelText("Fingerprint")).toBeTruthy();
  });
});

describe("providers", () => {
  const kSecret = "sk-ant-secret-value";

  it("labels each kind and adds Ollama with an empty address as an empty text", async () => {
    let providers: ProviderInfo[] = [golden("ProviderInfo"), golden("ProviderInfo.subscription")];
    const { panel, fake } = await agents_panel({
      providers: () => providers,
      add_provider: () => {
        providers = [...providers, golden<ProviderInfo>("ProviderInfo.ollama")];
        return providers.at(-1);
      },
    });
    const section = within(panel).getByRole("region", { name: "Providers on this computer" });
    const labels = () => [...section.querySelectorAll(".trunc")].map((e) => e.textContent);
    expect(labels()).toEqual(["Claude API", "Claude subscription"]);
    await fireEvent.change(within(section).getByLabelText("Kind of provider"), { target: { value: "ollama" } });
    expect((within(section).getByLabelText("Ollama address") as HTMLInputElement).placeholder).toBe("http://127.0.0.1:11434");
    await fireEvent.click(within(section).getByText("Add provider"));
    await waitFor(() => expect(labels()).toEqual(["Claude API", "Claude subscription", "Ollama · http://127.0.0.1:11434"]));
    expect(fake.called("add_provider")[0].args).toEqual(["ollama", "", null]);
  });

  it("keeps the API key hidden, empties it after an add, and shows it in no error or console line", async () => {
    const logged: unknown[] = [];
    for (const level of ["log", "info", "warn", "error", "debug"] as const)
      vi.spyOn(console, level).mockImplementation((...args) => void logged.push(...args));
    let fail = true;
    const { panel, fake } = await agents_panel({
      add_provider: (kind, _url, key) => {
        if (fail) return Promise.reject(`the provider could not be added: the key ${String(key)} was refused`);
        return { id: "p9", kind };
      },
    });
    const section = within(panel).getByRole("region", { name: "Providers on this computer" });
    await fireEvent.change(within(section).getByLabelText("Kind of provider"), { target: { value: "claude_api" } });
    const key = within(section).getByLabelText("API key") as HTMLInputElement;
    expect([key.type, key.getAttribute("autocomplete"), key.placeholder]).toEqual(["password", "off", "API key"]);
    await fireEvent.input(key, { target: { value: kSecret } });
    await fireEvent.click(within(section).getByText("Add provider"));
    expect(await within(panel).findByText(/^the provider could not be added/)).toBeTruthy();
    expect(fake.called("add_provider")[0].args).toEqual(["claude_api", null, kSecret]);
    expect(panel.textContent).not.toContain(kSecret);
    expect(key.value).toBe(kSecret);
    fail = false;
    await fireEvent.click(within(section).getByText("Add provider"));
    await waitFor(() => expect(key.value).toBe(""));
    expect(JSON.stringify(logged)).not.toContain(kSecret);
    cleanup();
  });
});
