/// <reference types="node" />
// The agents road through two test hosts on one relay, with the Claude Code
// stand-in first on the hosts' PATH (our own program speaking the tool's
// stream format; the real tool is never run):
// 1. A makes Helper, adds a Claude subscription, sets Helper up on this
//    computer with a folder chosen through the recording dialog and a model of
//    the stand-in, and its Test reads the folder's file and costs something;
// 2. A adds Helper to Garden, B sees it there, and A asks it to answer B's
//    message: the request line follows it to the draft;
// 3. A edits the draft with an e-mail address, confirms, and B reads it;
// 4. A, the owner, sets the room's guard rails, which Helper's settings in
//    the room show; B, a member, has none to set;
// 5. a second agent of A, Scout, posts ten answers of its own into Garden
//    (through the host's control): A's room shows the pause banner, "Let them
//    go on" removes it, and B's timeline shows the resume;
// 6. A pastes a connector's request line made from a key of the test's own,
//    compares the fingerprint, adds the agent and copies its identity line;
// 7. A deletes Helper, and B's members lose it (Scout stays);
// 8. Scout, never tested, shows in A's agents panel as needing a Test; set to
//    answer every new message in Garden, it is asked by B's post and refused,
//    and A's room tells why.
// The relay's posting window is 0 ms, so agents' posting limits never hold
// the ten posts back.
// The steps share their state and run in order.
import { createHash, generateKeyPairSync } from "node:crypto";
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";

import type { Browser, Locator, Page } from "playwright-core";
import { afterAll, afterEach, beforeAll, describe, expect, it } from "vitest";

import { Host, launch_browser, open_page, Relay } from "./fixture";
import {
  add_person,
  close_person,
  create_room,
  expect_text,
  member_row,
  message_cards,
  open_members,
  open_person,
  type Person,
  poll,
  post,
  sign_in,
  sign_up,
  show_people,
} from "./steps";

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
let b: Person;
let b_nick = "";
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
  relay = await Relay.start(undefined, ["--posting-window-ms", "0"]);
  browser = await launch_browser();
  const host = await Host.start(relay, undefined, undefined, env);
  const page = await open_page(browser, host);
  await page.getByRole("button", { name: "Continue with Google" }).waitFor();
  a = { host, page };
  b = await open_person(browser, relay);
});

afterAll(async () => {
  await close_person(a);
  await close_person(b);
  await browser?.close();
  await relay?.stop();
  if (work) rmSync(work, { recursive: true, force: true });
});

afterEach(async (context) => {
  if (context.task.result?.state !== "fail") return;
  await show_people([
    ["A", a],
    ["B", b],
  ]);
});

function agents_panel(page: Page): Locator {
  return page.getByRole("complementary", { name: "My agents", exact: true });
}

// The placeholders of the panel's fields that do not show whole: their
// text, in the field's own font, wider than the field's content box.
async function cut_placeholders(panel: Locator): Promise<string[]> {
  return panel.locator("input[placeholder]").evaluateAll((fields: HTMLInputElement[]) => {
    const context = document.createElement("canvas").getContext("2d")!;
    return fields
      .filter((field) => {
        const style = getComputedStyle(field);
        context.font = style.font;
        const room = field.clientWidth - parseFloat(style.paddingLeft) - parseFloat(style.paddingRight);
        return context.measureText(field.placeholder).width > room;
      })
      .map((field) => field.placeholder);
  });
}

function agent_row(page: Page, name: string): Locator {
  return agents_panel(page).locator(`.mrow[aria-label="${name}"]`);
}

describe.sequential("the agents road", () => {
  it("0. signs A and B up, and A makes Garden with B in it", async () => {
    await sign_in(a, "ann@example.com");
    await sign_up(a, "Ann Bird", "bird");
    await sign_in(b, "bo@example.com");
    b_nick = await sign_up(b, "Bo Lind", "lind");
    await create_room(a.page, "Garden");
    expect(await add_person(a.page, b_nick)).toBe("Added 1 device");
    await b.page.getByRole("region", { name: "Room", exact: true }).waitFor({ timeout: 30_000 });
  });

  it("1. makes Helper, adds the Claude subscription, sets Helper up and passes its Test", async () => {
    const page = a.page;
    await page.getByRole("button", { name: "Agents", exact: true }).click();
    const panel = agents_panel(page);
    await panel.getByRole("textbox", { name: "New agent's name" }).waitFor();
    expect(await cut_placeholders(panel)).toEqual([]);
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

  // Its waits add up past the default limit on a loaded two-core machine; so do the next step's.
  it("2. adds Helper to Garden, B sees it, and A's request for B's message ends in a draft", async () => {
    const page = a.page;
    const panel = await open_members(page);
    const add = panel.getByRole("region", { name: "Add my agent" });
    await add.getByRole("button", { name: "Helper", exact: true }).click();
    await member_row(page, "Helper").waitFor({ timeout: 30_000 });
    await expect_text(add.locator("p"), "All my agents are in this room.");
    await open_members(b.page);
    await member_row(b.page, "Bot Ann Bird").waitFor({ timeout: 60_000 });

    await post(b.page, "What grows in May?");
    await message_cards(page, "What grows in May?").first().waitFor({ timeout: 30_000 });
    await page.getByRole("button", { name: "Select", exact: true }).click();
    await page.getByRole("checkbox", { name: "Select the message from Bo Lind" }).check();
    const bar = page.getByRole("toolbar", { name: "Selected messages" });
    await expect_text(bar.locator("span").first(), "1 selected");
    await bar.getByRole("button", { name: "Reply with my review" }).click();
    const lines = page.getByRole("region", { name: "Answer requests" });
    await lines.getByText("asking Helper…").waitFor({ timeout: 60_000 });
    await lines.getByText("Helper's draft is ready").waitFor({ timeout: 90_000 });
    const card = page.getByRole("article", { name: "Helper's draft" });
    await card.getByText("The notes are about the garden.").waitFor();
    await page.getByRole("button", { name: "Select: on" }).click();
  }, 300_000);

  it("3. sends the draft edited with an e-mail address once confirmed, and B reads it", async () => {
    const page = a.page;
    const card = page.getByRole("article", { name: "Helper's draft" });
    await card.getByRole("button", { name: "Edit and send" }).click();
    await card.getByRole("textbox", { name: "Edit the draft" }).fill("The notes are about the garden. Write to mia.jones@garden-club.de.");
    await card.getByRole("button", { name: "Send edited" }).click();
    const confirm = card.getByText(/^the edited text has .*; send it anyway\?$/);
    await confirm.waitFor({ timeout: 30_000 });
    expect(await confirm.first().textContent()).toMatch(/e-?mail/);
    await card.getByRole("button", { name: "Send anyway" }).click();
    await message_cards(b.page, "Write to mia.jones@garden-club.de").first().waitFor({ timeout: 60_000 });
    await page.getByRole("region", { name: "Answer requests" }).getByText("Helper's draft was sent").waitFor({ timeout: 30_000 });
    await card.waitFor({ state: "detached" });
  }, 150_000);

  it("4. lets A, the owner, set a ceiling and the files rule that Helper's settings show; B has no guard rails", async () => {
    const page = a.page;
    const panel = await open_members(page);
    const rails = panel.getByRole("region", { name: "Room guard rails" });
    await rails.getByLabel("agents together at most").fill("5");
    await rails.getByRole("button", { name: "Save ceiling" }).click();
    await poll(
      async () => (await rails.getByLabel("agents together at most").getAttribute("placeholder")) === "5",
      30_000,
      async () => `the ceiling field's placeholder reads "${await rails.getByLabel("agents together at most").getAttribute("placeholder")}"`,
    );
    await rails.getByRole("combobox", { name: /files from agents/ }).selectOption("never");
    await poll(
      async () => (await rails.getByRole("combobox", { name: /files from agents/ }).inputValue()) === "never" && (await rails.getByRole("combobox", { name: /files from agents/ }).isEnabled()),
      30_000,
      async () => "the files rule was not saved",
    );
    await member_row(page, "Helper").getByRole("button", { name: "Settings in this room" }).click();
    const settings = member_row(page, "Helper").getByRole("group", { name: "Settings in this room" });
    await settings.getByRole("button", { name: "Save", exact: true }).click();
    await settings.getByText("this room allows all agents together at most 5 a minute", { exact: true }).waitFor({ timeout: 30_000 });
    await settings.getByText("this room allows no files from agents", { exact: true }).waitFor({ timeout: 30_000 });
    const theirs = await open_members(b.page);
    await theirs.getByRole("region", { name: "Add my agent" }).waitFor();
    expect(await theirs.getByRole("region", { name: "Room guard rails" }).count()).toBe(0);
  });

  it("5. keeps Scout's tool token in the keyring, pauses after ten answers of Scout, and B sees A let the agents go on", async () => {
    const page = a.page;
    await page.getByRole("button", { name: "Agents", exact: true }).click();
    const panel = agents_panel(page);
    await panel.getByRole("textbox", { name: "New agent's name" }).fill("Scout");
    await panel.getByRole("button", { name: "Make", exact: true }).click();
    await agent_row(page, "Scout").getByRole("button", { name: "On this computer" }).click();
    const dialog = page.getByRole("dialog", { name: "Scout on this computer" });
    // the saved setup signs Scout in on this computer
    await dialog.getByRole("combobox", { name: "Provider" }).selectOption({ label: "Claude subscription" });
    await dialog.getByText("Saved. A changed setup needs a new Test.").waitFor({ timeout: 30_000 });
    // a tool's token goes to the keyring; the setup names it only
    await dialog.getByRole("textbox", { name: "Tool name" }).fill("gh");
    await dialog.getByRole("textbox", { name: "Tool command" }).fill("/usr/bin/true");
    await dialog.getByRole("textbox", { name: "Allowed actions" }).fill("read");
    await dialog.getByRole("textbox", { name: "Tool secrets" }).fill("GH_TOKEN");
    await dialog.getByRole("button", { name: "Add tool" }).click();
    await dialog.getByText("GH_TOKEN · no value kept").waitFor({ timeout: 30_000 });
    await dialog.getByLabel("Value of GH_TOKEN").fill("ghp_road_token");
    await dialog.getByRole("button", { name: "Save GH_TOKEN" }).click();
    await dialog.getByText("GH_TOKEN · kept on this computer").waitFor({ timeout: 30_000 });
    expect(await dialog.getByLabel("Value of GH_TOKEN").inputValue()).toBe("");
    await dialog.getByRole("button", { name: "Close", exact: true }).click();
    const members = await open_members(page);
    await members.getByRole("region", { name: "Add my agent" }).getByRole("button", { name: "Scout", exact: true }).click();
    await member_row(page, "Scout").waitFor({ timeout: 30_000 });

    const banner = page.getByRole("status").filter({ hasText: "The agents paused after 10 answers to each other." });
    expect(await banner.count()).toBe(0);
    await a.host.control("agent_posts", { agent: "Scout", room: "Garden", count: 10 });
    await message_cards(b.page, "answer 10").first().waitFor({ timeout: 60_000 });
    await banner.waitFor({ timeout: 60_000 });
    await banner.getByRole("button", { name: "Let them go on" }).click();
    await banner.waitFor({ state: "detached", timeout: 30_000 });
    await b.page.getByRole("log", { name: "Messages" }).getByText("Ann Bird let the agents go on").waitFor({ timeout: 60_000 });
    await open_members(b.page);
    await poll(
      async () => (await member_row(b.page, "Bot Ann Bird").count()) === 2,
      60_000,
      async () => `B's members list ${await member_row(b.page, "Bot Ann Bird").count()} agents of A`,
    );
  });

  it("6. previews a connector's request line, adds the outside agent and copies its identity line", async () => {
    const page = a.page;
    await page.getByRole("button", { name: "Agents", exact: true }).click();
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

  it("7. deletes Helper on a second click, and B's members lose it", async () => {
    const page = a.page;
    await page.getByRole("button", { name: "Agents", exact: true }).click();
    const row = agent_row(page, "Helper");
    await row.getByRole("button", { name: "Delete", exact: true }).click();
    await row.getByRole("button", { name: "Really remove?" }).click();
    await row.waitFor({ state: "detached", timeout: 60_000 });
    await open_members(b.page);
    await b.page.getByRole("button", { name: "Sync", exact: true }).click();
    // Scout, A's other agent, stays
    await poll(
      async () => (await member_row(b.page, "Bot Ann Bird").count()) === 1,
      60_000,
      async () => `B's members list ${await member_row(b.page, "Bot Ann Bird").count()} agents of A`,
    );
  });

  it("8. says that Scout needs a Test, and A's room tells why Scout answering every new message did not answer", async () => {
    const page = a.page;
    await page.getByRole("button", { name: "Agents", exact: true }).click();
    const where = agent_row(page, "Scout").locator(".xs.mf").first();
    await poll(
      async () => ((await where.textContent()) ?? "").includes("needs a Test on this computer"),
      20_000,
      async () => `Scout's row says "${await where.textContent()}"`,
    );
    await open_members(page);
    const open_settings = async () => {
      await member_row(page, "Scout").getByRole("button", { name: "Settings in this room" }).click();
      return member_row(page, "Scout").getByRole("group", { name: "Settings in this room" });
    };
    let settings = await open_settings();
    await settings.getByRole("combobox", { name: /Reacts to/ }).selectOption("every");
    await settings.getByRole("button", { name: "Save", exact: true }).click();
    await poll(
      async () => await settings.getByRole("button", { name: "Save", exact: true }).isEnabled(),
      30_000,
      async () => "Scout's settings were not saved",
    );
    await member_row(page, "Scout").getByRole("button", { name: "Close settings" }).click();
    settings = await open_settings();
    await poll(
      async () => (await settings.getByRole("combobox", { name: /Reacts to/ }).inputValue()) === "every",
      30_000,
      async () => "Scout does not answer every new message",
    );
    await post(b.page, "Anything to sow in June?");
    const room = page.getByRole("region", { name: "Room" });
    await room.getByRole("status").filter({ hasText: "Scout could not answer: test Scout again on this computer" }).waitFor({ timeout: 90_000 });
  });
});
