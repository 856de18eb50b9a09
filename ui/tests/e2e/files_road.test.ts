/// <reference types="node" />
// The main road's second half through two test hosts on one relay: A shares
// a picture, Markdown files and a PDF in Garden, B looks at them, follows
// links and searches; B starts over, B's second computer meets the link
// screen, and A loses the relay for a while. The steps share their state and
// run in order.
//
// What each step checks:
// 1. a picture block loads its picture once it comes into view, one
//    photo_data per picture and none for a second view; a Markdown card
//    offers "Get it", then "Open" and "Save"; a PDF row's "Save" asks the
//    save dialog and writes the file there;
// 2. the picture viewer opens from the block and Escape closes it;
// 3. the Markdown viewer follows a relative link to another attached
//    Markdown file and Back returns; find marks every hit; Copy puts the
//    source on the clipboard;
// 4. link confirmation names both tricks of an address in order, and
//    "Open" hands the whole address to the opener without fetching it;
// 5. search runs as the words are typed, one call at a time and the whole
//    text last, shows the one hit, opens its room and marks the message
//    found;
// 6. a person who starts over is shut out on the old computer; their new
//    account key shows as a notice with its code in the rooms they share,
//    and accepting it takes them back in (skipped, see the step);
// 7. a second computer of an existing account gets the link screen with its
//    device name; a made-up code, with no code shown on another computer,
//    fails with the relay's refusal, and going back reaches the login;
// 8. the connection banner says the relay was lost and, once it is back,
//    "connected again" for four seconds.
import { spawn } from "node:child_process";
import { mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";

import type { Browser, Page } from "playwright-core";
import { afterAll, beforeAll, describe, expect, it } from "vitest";

import { install_bridge_shim } from "./bridge-shim";
import { FaultProxy, Host, launch_browser, Relay } from "./fixture";
import {
  add_person,
  close_person,
  create_room,
  expect_text,
  message_cards,
  open_person,
  type Person,
  poll,
  expect_value,
  room_entry,
  sign_in,
  sign_up,
  browser_jpeg,
} from "./steps";

let relay: Relay;
let proxy: FaultProxy;
let browser: Browser;
let a: Person;
let b: Person;
let c: Person | undefined;
let files = "";
let b_name = "";
let b_room = "";
let garden = "";
// The commands B's page sent, in order; the texts it searched for, and the
// most search calls it had in flight at once.
const b_calls: string[] = [];
const b_searches: string[] = [];
let b_searches_in_flight = 0;

const kGuide = [
  "# Lantern guide",
  "",
  "Light the lantern at dusk. See [the appendix](docs/appendix.md?v=2#top).",
  "",
  "## Care",
  "",
  "A clean *lantern* burns longer.",
  "",
].join("\n");
const kAppendix = "# Appendix\n\nOil, wick and patience.\n";
const kShopLink = "https://user@xn--e1awd7f.test/";

// B's host and page, with the bridge's outgoing commands counted.
async function open_counted_person(): Promise<Person> {
  const host = await Host.start(proxy);
  const page = await browser.newPage({ viewport: { width: 1100, height: 560 } });
  const searching = new Set<number>();
  page.on("websocket", (socket) => {
    socket.on("framesent", ({ payload }) => {
      const frame = JSON.parse(String(payload)) as { id?: number; cmd?: string; args?: { query?: string } };
      if (frame.cmd) b_calls.push(frame.cmd);
      if (frame.cmd !== "search") return;
      b_searches.push(frame.args?.query ?? "");
      searching.add(frame.id ?? -1);
      b_searches_in_flight = Math.max(b_searches_in_flight, searching.size);
    });
    socket.on("framereceived", ({ payload }) => {
      const id = /^\{"id":(\d+)/.exec(String(payload));
      if (id) searching.delete(Number(id[1]));
    });
  });
  await page.addInitScript(install_bridge_shim, host.token);
  await page.goto(host.page_address);
  await page.getByRole("button", { name: "Continue with Google" }).waitFor();
  return { host, page };
}

function calls(cmd: string): number {
  return b_calls.filter((name) => name === cmd).length;
}

function invoke(page: Page, cmd: string, args: Record<string, unknown> = {}): Promise<unknown> {
  return page.evaluate(
    ([cmd, args]) => window.__nolvane_bridge!.invoke(cmd as string, args as Record<string, unknown>),
    [cmd, args] as const,
  );
}

// Drops the files on A's window and posts them with a text.
async function post_files(page: Page, host: Host, text: string, paths: string[]): Promise<void> {
  await host.control("window", { event: "drop", paths });
  const pending = page.getByRole("region", { name: "Files to send" }).or(page.locator(".pending"));
  await poll(async () => (await pending.locator(".pendingrow").count()) === paths.length, 20_000, async () =>
    `${await pending.locator(".pendingrow").count()} of ${paths.length} files are pending`,
  );
  await composer(page).fill(text);
  await post_composed(page);
  await message_cards(page, text).first().waitFor();
}

// The composer's field; the sidebar's search box is a textbox whose name holds "Message" too.
function composer(page: Page) {
  return page.getByRole("textbox", { name: "Message", exact: true });
}

async function post_composed(page: Page): Promise<void> {
  await page.locator(".composer").getByRole("button", { name: "Post", exact: true }).click();
  await expect_value(composer(page), "");
}

// Posts a text and waits for its card, found by `shown` (the rendered text).
async function post(page: Page, text: string, shown = text): Promise<void> {
  await composer(page).fill(text);
  await post_composed(page);
  await message_cards(page, shown).first().waitFor();
}

function card(page: Page, text: string) {
  return message_cards(page, text).first();
}

beforeAll(async () => {
  files = mkdtempSync(join(tmpdir(), "nolvane-e2e-files-"));
  // Every host reaches the relay through the proxy, which the relay names as
  // its address; step 8 cuts it while only A is still looked at.
  proxy = await FaultProxy.start();
  relay = await Relay.start(proxy.address);
  proxy.forward_to(relay);
  browser = await launch_browser();
  [a, b] = await Promise.all([open_person(browser, proxy), open_counted_person()]);
  await sign_in(a, "ada@example.com");
  await sign_in(b, "ben@example.com");
  await sign_up(a, "Ada Ash", "ada");
  const b_nick = await sign_up(b, "Ben Birch", "ben");
  b_name = "Ben Birch";
  await create_room(a.page, "Garden");
  expect(await add_person(a.page, b_nick)).toBe("Added 1 device");
  // B's sidebar lists the room under the name B's store knows for it.
  await poll(async () => ((await invoke(b.page, "rooms")) as unknown[]).length === 1, 20_000, async () => "B has no room");
  b_room = ((await invoke(b.page, "rooms")) as { name: string }[])[0].name;
  await room_entry(b.page, b_room).waitFor({ timeout: 20_000 });
});

afterAll(async () => {
  await close_person(c);
  await close_person(a);
  await close_person(b);
  await browser?.close();
  await proxy?.stop();
  await relay?.stop();
  if (files) rmSync(files, { recursive: true, force: true });
});

describe.sequential("the files road through two hosts on one relay", () => {
  it("1. loads a picture when its block comes into view, once; gets a Markdown file; saves a PDF through the dialog", async () => {
    // A real JPEG from the browser's own encoder.
    const jpeg = await browser_jpeg(a.page);
    writeFileSync(join(files, "pond.jpg"), Buffer.from(jpeg, "base64"));
    writeFileSync(join(files, "appendix.md"), kAppendix);
    writeFileSync(join(files, "guide.md"), kGuide);
    writeFileSync(join(files, "manual.pdf"), "%PDF-1.4\n1 0 obj <<>> endobj\ntrailer <<>>\n%%EOF\n");

    // B looks at a room of its own meanwhile, so that the room opens once all three posts are there.
    await create_room(b.page, "Shed");
    await post_files(a.page, a.host, "the appendix first", [join(files, "appendix.md")]);
    await post_files(a.page, a.host, "pond, guide and manual", [
      join(files, "pond.jpg"),
      join(files, "guide.md"),
      join(files, "manual.pdf"),
    ]);
    // Enough below the picture that B's room, opening at its end, has it out of view.
    await post(a.page, Array.from({ length: 40 }, (_, i) => `line ${i + 1} of the long note`).join("\n\n"), "line 40");

    const garden = ((await invoke(b.page, "rooms")) as { id: string; name: string }[]).find((r) => r.name === b_room)!;
    await poll(
      async () =>
        ((await invoke(b.page, "messages", { room: garden.id })) as { text: string }[]).some((m) =>
          m.text.includes("line 40"),
        ),
      20_000,
      async () => "B has not received the long note",
    );
    await room_entry(b.page, b_room).click();
    await card(b.page, "line 40").waitFor({ timeout: 20_000 });
    const files_card = card(b.page, "pond, guide and manual");
    await files_card.waitFor({ timeout: 20_000 });
    const block = files_card.locator(".photoblock");
    await block.waitFor({ timeout: 20_000 });
    await b.page.waitForTimeout(300);
    expect(await block.isVisible()).toBe(true);
    // Above the timeline's visible part: not loaded yet.
    const above = (el: Element) =>
      el.getBoundingClientRect().bottom < el.closest(".messages")!.getBoundingClientRect().top;
    expect(await block.evaluate(above)).toBe(true);
    expect(calls("photo_data")).toBe(0);

    await block.scrollIntoViewIfNeeded();
    await block.getByRole("button", { name: "Open pond.jpg larger" }).waitFor({ timeout: 20_000 });
    expect(calls("photo_data")).toBe(1);
    // Away and back: the cached picture is only marked used.
    await b.page.getByRole("log", { name: "Messages" }).evaluate((log) => (log.scrollTop = log.scrollHeight));
    await b.page.waitForTimeout(200);
    await block.scrollIntoViewIfNeeded();
    await b.page.waitForTimeout(200);
    expect(calls("photo_data")).toBe(1);

    const guide = files_card.locator(".filecard", { hasText: "guide.md" });
    // B's device keeps new files on its own, so "Get it" shows only until
    // its background loop has fetched the file; when it is still there, it
    // fetches the file at once.
    const get = guide.getByRole("button", { name: "Get it" });
    if (await get.isVisible()) {
      await get.click();
      expect(calls("fetch_file")).toBe(1);
    }
    await guide.getByRole("button", { name: "Open" }).waitFor({ timeout: 20_000 });
    await guide.getByRole("button", { name: "Save" }).waitFor();

    const pdf = files_card.locator(".filerow", { hasText: "manual.pdf" });
    await pdf.getByRole("button", { name: "Save" }).waitFor({ timeout: 20_000 });
    const dialogs_before = ((await b.host.control("state")) as { dialogs: string[] }).dialogs.length;
    const saved = join(files, "saved-manual.pdf");
    await b.host.control("dialog", { cancelled: false, entries: [saved] });
    await pdf.getByRole("button", { name: "Save" }).click();
    await poll(
      async () => ((await b.host.control("state")) as { dialogs: string[] }).dialogs.length > dialogs_before,
      10_000,
      async () => "the save dialog was not asked",
    );
    await poll(
      async () => readFileSync(saved, "latin1").startsWith("%PDF-1.4"),
      10_000,
      async () => "the PDF was not written where the dialog said",
    );
  });

  it("2. opens the picture in the viewer, and Escape closes it", async () => {
    await b.page.getByRole("button", { name: "Open pond.jpg larger" }).click();
    const viewer = b.page.getByRole("dialog", { name: "Picture" });
    await viewer.waitFor();
    expect(await viewer.locator("img").count()).toBe(1);
    await b.page.keyboard.press("Escape");
    await viewer.waitFor({ state: "detached" });
  });

  it("3. follows a relative link to another attached file and back, finds three hits, copies the source", async () => {
    await b.page.context().grantPermissions(["clipboard-read", "clipboard-write"], { origin: b.host.origin });
    const files_card = card(b.page, "pond, guide and manual");
    await files_card.locator(".filecard", { hasText: "guide.md" }).getByRole("button", { name: "Open" }).click();
    const guide = b.page.getByRole("dialog", { name: "guide.md, markdown viewer" });
    await guide.locator("#viewer-content h1", { hasText: "Lantern guide" }).waitFor();

    await guide.locator("#viewer-content").getByRole("link", { name: "the appendix" }).click();
    const appendix = b.page.getByRole("dialog", { name: "appendix.md, markdown viewer" });
    await appendix.locator("#viewer-content", { hasText: "Oil, wick and patience." }).waitFor();
    await appendix.getByRole("button", { name: "← Back" }).click();
    await guide.locator("#viewer-content h1", { hasText: "Lantern guide" }).waitFor();

    await guide.getByRole("searchbox", { name: "Find in page" }).fill("LANTERN");
    await expect_text(guide.locator("[aria-live=polite]"), "1 of 3");
    expect(await guide.locator("#viewer-content mark").count()).toBe(3);

    await guide.getByRole("button", { name: "Copy" }).click();
    await poll(
      async () => (await b.page.evaluate(() => navigator.clipboard.readText())) === kGuide,
      10_000,
      async () => `the clipboard holds ${JSON.stringify(await b.page.evaluate(() => navigator.clipboard.readText()))}`,
    );
    await b.page.keyboard.press("Escape");
    await guide.waitFor({ state: "detached" });
  });

  it("4. warns of the hidden host and the look-alike letters, in order, and opens the whole address unfetched", async () => {
    await post(a.page, `Prices at [the shop](${kShopLink})`, "Prices at the shop");
    const fetched: string[] = [];
    b.page.on("request", (request) => {
      if (request.url().includes("xn--e1awd7f")) fetched.push(request.url());
    });
    const link = card(b.page, "Prices at").getByRole("link", { name: "the shop" });
    await link.waitFor({ timeout: 20_000 });
    await link.click();
    const dialog = b.page.getByRole("dialog", { name: "Open link" });
    await dialog.waitFor();
    expect(await dialog.locator(".error").allTextContents()).toEqual([
      "This address hides its real host",
      "This host uses look-alike letters",
    ]);
    await dialog.getByRole("button", { name: "Open" }).click();
    await dialog.waitFor({ state: "detached" });
    await poll(
      async () => ((await b.host.control("state")) as { opened: string[] }).opened.includes(kShopLink),
      10_000,
      async () => `the opener saw ${JSON.stringify(((await b.host.control("state")) as { opened: string[] }).opened)}`,
    );
    expect(fetched).toEqual([]);
  });

  it("5. searches as two words are typed, one call at a time and the whole text last, shows one hit and opens it marked found", async () => {
    const before = b_searches.length;
    const box = b.page.getByRole("searchbox", { name: "Search messages" }).or(b.page.getByLabel("Search messages"));
    await box.pressSequentially("pond guide", { delay: 30 });
    const results = b.page.getByRole("region", { name: "Search" });
    await expect_text(results.locator(".mhead p"), "1 result");
    await b.page.waitForTimeout(400);
    const asked = b_searches.slice(before);
    expect(asked.length).toBeGreaterThan(0);
    expect(asked.length).toBeLessThanOrEqual("pond guide".length);
    expect(asked[asked.length - 1]).toBe("pond guide");
    expect(b_searches_in_flight).toBe(1);
    await results.locator("button.hit").click();
    await poll(
      async () => (await card(b.page, "pond, guide and manual").getAttribute("class"))?.includes("found") ?? false,
      10_000,
      async () => "the message was not marked found",
    );
    await box.fill("");
  });

  it("6. starts B over with a new key and a new device, and the relay shuts B's old computer out", async () => {
    const rooms = (await invoke(a.page, "rooms")) as { id: string; name?: string }[];
    garden = rooms.find((room) => room.name === "Garden")?.id ?? "";
    expect(garden).not.toBe("");
    const tool = process.env.NOLVANE_START_OVER_BIN;
    if (!tool) throw new Error("NOLVANE_START_OVER_BIN must name the start-over tool");
    const made = await new Promise<string>((resolve, reject) => {
      const child = spawn(tool, ["--relay", proxy.address, "--email", "ben@example.com", "--room", garden]);
      let out = "";
      let err = "";
      child.stdout.on("data", (chunk) => (out += String(chunk)));
      child.stderr.on("data", (chunk) => (err += String(chunk)));
      child.on("exit", (code) => (code === 0 ? resolve(out) : reject(new Error(`start-over failed: ${err}`))));
    });
    expect(JSON.parse(made).identity).toMatch(/\/restarted$/);
    await b.page
      .getByRole("heading", { name: "This computer was removed from your account" })
      .waitFor({ timeout: 30_000 });
  });

  it("6. shows B's new key with its code in A's Garden, and accepting takes B back in", async () => {
    await room_entry(a.page, "Garden").click();
    const notice = a.page.getByRole("log", { name: "Messages" }).getByLabel(`Key change of ${b_name}`);
    await notice.waitFor({ timeout: 30_000 });
    expect(await notice.locator(".keycode").textContent()).toMatch(/\S/);
    await notice.getByRole("button", { name: "Accept the new key" }).click();
    await expect_text(a.page.locator(".messages .note.good"), `${b_name} is back in Garden`, 30_000);
  });

  it("7. gives B's second computer the link screen with its name; a made-up code fails; back reaches the login", async () => {
    c = await open_person(browser, proxy);
    await c.host.control("email", { email: "ben@example.com" });
    await c.page.getByRole("button", { name: "Continue with Google" }).click();
    const code = c.page.getByLabel("Six-digit code");
    await code.waitFor({ timeout: 20_000 });
    const name = String(await invoke(c.page, "device_name"));
    await expect_text(c.page.getByText("This computer:"), `This computer: ${name}`);
    await code.fill("123456");
    await c.page.getByRole("button", { name: "Link", exact: true }).click();
    // B's computer in use was shut out in step 6, so no code is open for B: the relay knows no such pairing.
    await c.page.getByText("the code was wrong; get a new one on your other device").waitFor({ timeout: 30_000 });
    await c.page.getByRole("button", { name: "Log in with another account or again" }).click();
    await c.page.getByRole("button", { name: "Continue with Google" }).waitFor();
  });

  it("8. tells A the connection was lost for the 10 s the relay was away, then connected again for 4 s", async () => {
    const banner = a.page.locator(".banner[role=status]");
    const cut = Date.now();
    proxy.down();
    // A loaded machine may notice the loss late; the relay then stays away longer.
    await expect_text(banner, "connection lost, reconnecting", 60_000);
    await new Promise((resolve) => setTimeout(resolve, Math.max(0, 10_000 - (Date.now() - cut))));
    proxy.release();
    await expect_text(banner, "connected again", 30_000);
    const shown = Date.now();
    expect(shown - cut).toBeGreaterThan(9_000);
    await banner.waitFor({ state: "detached", timeout: 10_000 });
    expect(Date.now() - shown).toBeGreaterThan(3_000);
  });
});
