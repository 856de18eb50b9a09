/// <reference types="node" />
// The agents road through two test hosts on one relay, with the Claude Code
// stand-in first on the hosts' PATH (our own program speaking the tool's
// stream format; the real tool is never run):
// 1. A makes Helper, adds a Claude subscription, sets Helper up on this
//    computer with a folder chosen through the recording dialog and a model of
//    the stand-in, and its Test reads the folder's file and costs something;
// 6. A pastes a connector's request line made from a key of the test's own,
//    compares the fingerprint, adds the agent and copies its identity line.
// The steps share their state and run in order.
import { createHash, generateKeyPairSync } from "node:crypto";
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";

import type { Browser, Locator, Page } from "playwright-core";
import { afterAll, afterEach, beforeAll, describe, expect, it } from "vitest";

import { Host, launch_browser, open_page, Relay } from "./fixture";
import { close_person, expect_text, type Person, poll, sign_in, sign_up } from "./steps";

function required(name: string): string {
  const value = process.env[name];
  if (!value) throw new Error(`${name} must name the folder of the Claude Code stand-in`);
  return value;
}

// What the stand-in plays for the model "standin:ok": a read of the folder's file, then its answer.
function standin_script(file: string): string {
  const line = (record: unknown) => ({ line: JSON.stringify(record) });
  return JSON.stringify({
    steps: [
      line({ type: "assistant", message: { content: [{ type: "tool_use", name: "Read", input: { file_path: file } }] } }),
      line({
        type: "result",
        is_error: false,
        result: "The notes are about the garden.",
        num_turns: 1,
        duration_ms: 1200,
        total_cost_usd: 0.25,
        usage: {},
      }),
    ],
  });
}

// A connector's key as its request line names it, and the fingerprint this program shows for it.
function connector_key(): { hex: string; fingerprint: string } {
  const spki = generateKeyPairSync("ed25519").publicKey.export({ type: "spki", format: "der" });
  const raw = spki.subarray(spki.length - 32);
  const digest = createHash("sha256").update(raw).digest("hex").slice(0, 20);
  return { hex: raw.toString("hex"), fingerprint: digest.match(/.{4}/g)!.join(" ") };
}

let relay: Relay;
let browser: Browser;
let a: Person;
let work: string;
let folder: string;

beforeAll(async () => {
  work = mkdtempSync(join(tmpdir(), "nolvane-e2e-agents-"));
  folder = join(work, "notes");
  const records = join(work, "records");
  mkdirSync(folder);
  mkdirSync(records);
  writeFileSync(join(folder, "garden.md"), "# Garden\nTomatoes in May.\n");
  writeFileSync(join(records, "ok.json"), standin_script(join(folder, "garden.md")));
  const env = {
    ...process.env,
    PATH: `${required("NOLVANE_STANDIN_BIN")}:${process.env.PATH ?? "/usr/bin:/bin"}`,
    XDG_NOLVANE_STANDIN: records,
  };
  relay = await Relay.start();
  browser = await launch_browser();
  const host = await Host.start(relay, undefined, undefined, env);
  const page = await open_page(browser, host);
  await page.getByRole("button", { name: "Continue with Google" }).waitFor();
  a = { host, page };
});

afterAll(async () => {
  await close_person(a);
  await browser?.close();
  await relay?.stop();
  if (work) rmSync(work, { recursive: true, force: true });
});

afterEach(async (context) => {
  if (context.task.result?.state !== "fail") return;
  const text = await a?.page
    .locator("body")
    .innerText()
    .catch((e) => String(e));
  console.log(`--- A's page ---\n${text}\n--- A's host ---\n${a?.host.log.slice(-4000)}`);
});

function agents_panel(page: Page): Locator {
  return page.getByRole("complementary", { name: "My agents", exact: true });
}

function agent_row(page: Page, name: string): Locator {
  return agents_panel(page).locator(`.mrow[aria-label="${name}"]`);
}

describe.sequential("the agents road", () => {
  it("0. signs A up", async () => {
    await sign_in(a, "ann@example.com");
    await sign_up(a, "Ann Bird", "bird");
  });

  it("1. makes Helper, adds the Claude subscription, sets Helper up and passes its Test", async () => {
    const page = a.page;
    await page.getByRole("button", { name: "Agents", exact: true }).click();
    const panel = agents_panel(page);
    await panel.getByRole("textbox", { name: "New agent's name" }).fill("Helper");
    await panel.getByRole("button", { name: "Make", exact: true }).click();
    await panel.getByText("Agent made. Set it up on this computer to run it here.").waitFor();
    await expect_text(agent_row(page, "Helper").locator(".xs.mf").first(), "cannot run on this computer");

    const providers = panel.getByRole("region", { name: "Providers on this computer" });
    await providers.getByRole("combobox", { name: "Kind of provider" }).selectOption("subscription");
    await providers.getByRole("button", { name: "Add provider" }).click();
    await providers.locator(".trunc", { hasText: "Claude subscription" }).waitFor();

    await agent_row(page, "Helper").getByRole("button", { name: "On this computer" }).click();
    const dialog = page.getByRole("dialog", { name: "Helper on this computer" });
    await a.host.control("dialog", { cancelled: false, entries: [folder] });
    await dialog.getByRole("button", { name: "Choose a folder…" }).click();
    await poll(async () => (await dialog.getByRole("textbox", { name: "Folder", exact: true }).inputValue()) === folder, 20_000, async () => "the chosen folder did not reach its field");
    await dialog.getByRole("button", { name: "Add folder" }).click();
    await dialog.getByText(folder, { exact: true }).waitFor();
    await dialog.getByRole("combobox", { name: "Provider" }).selectOption({ label: "Claude subscription" });
    await dialog.getByText("Saved. A changed setup needs a new Test.").waitFor();
    const model = dialog.getByRole("textbox", { name: "Model" });
    await model.fill("standin:ok");
    await model.press("Tab");
    // the model's save has answered once the field shows the saved setup's model and Test is free
    await poll(
      async () => (await model.inputValue()) === "standin:ok" && (await dialog.getByRole("button", { name: "Test", exact: true }).isEnabled()),
      20_000,
      async () => "the model was not saved",
    );
    await dialog.getByRole("button", { name: "Test", exact: true }).click();
    const note = dialog.locator(".outcome .note.good");
    await note.waitFor({ timeout: 60_000 });
    const lines = await note.locator("div").allTextContents();
    expect(lines[0]).toBe("The notes are about the garden.");
    expect(lines[1]).toMatch(/^Read: .*garden\.md$/);
    expect(lines[2]).toMatch(/^\d+ s · \$0\.25$/);

    await dialog.getByRole("button", { name: "Close", exact: true }).click();
    // the Test lets Helper run here: its row names computers instead of the refusal
    await poll(
      async () => {
        const line = (await agent_row(page, "Helper").locator(".xs.mf").first().textContent())?.trim() ?? "";
        return line !== "" && line !== "cannot run on this computer";
      },
      20_000,
      async () => `Helper's row still says "${await agent_row(page, "Helper").locator(".xs.mf").first().textContent()}"`,
    );
  });

  it("6. previews a connector's request line, adds the outside agent and copies its identity line", async () => {
    const page = a.page;
    const key = connector_key();
    const line = `nolvane-connector-request:1:${key.hex}:Desk Bot:anthropic`;
    const form = agents_panel(page).getByRole("region", { name: "Add an outside agent" });
    await form.getByRole("textbox", { name: "Request line" }).fill(line);
    await form.getByRole("button", { name: "Check", exact: true }).click();
    const fingerprint = form.getByLabel("Fingerprint");
    await fingerprint.waitFor();
    expect((await fingerprint.textContent())?.trim()).toBe(key.fingerprint);
    await form.getByText(/^nolvane checks this agent’s posts only/).waitFor();
    await form.getByRole("button", { name: "Add this agent" }).click();
    const identity = form.getByLabel("Identity line");
    await identity.waitFor({ timeout: 30_000 });
    const shown = (await identity.textContent())?.trim() ?? "";
    expect(shown).toMatch(/^nolvane-connector-identity:1:[0-9a-f]+:[0-9a-f]{20}$/);
    await page.context().grantPermissions(["clipboard-read", "clipboard-write"], { origin: a.host.origin });
    await form.getByRole("button", { name: "Copy", exact: true }).click();
    await form.getByText("Copied", { exact: true }).waitFor();
    expect(await page.evaluate(() => navigator.clipboard.readText())).toBe(shown);
    await agent_row(page, "Desk Bot").waitFor();
    expect(await agent_row(page, "Desk Bot").getByRole("button", { name: "On this computer" }).count()).toBe(0);
  });
});
