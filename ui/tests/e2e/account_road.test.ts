/// <reference types="node" />
// The account road through several test hosts on one relay: P's first
// computer A1 turns the backup on into a Dropbox folder and changes how long
// it keeps photos; A3, a further computer of P, restores that backup. The
// steps share their state and run in order.
//
// What each step checks:
// 1. the backup section offers the Dropbox folder; turning on shows the key
//    in eight boxes, and until "I wrote it down" Devices does nothing and
//    Close is disabled; reopened, Settings shows the backup's line; "Back up
//    now" gives "Backup made";
// 2. a keep time is only a preview until "Keep these times", which removes
//    the kept photo;
// 3. linking A2 with a six-digit code shown in A1's devices panel; A2 shows
//    Garden's history and its post reaches B;
// 4. a wrong code fails on both sides, and A1's panel returns to idle;
// 5. A3 restores A1's backup from the link screen with the key typed in
//    lower case without hyphens, shows Garden's history, and B's next post;
// 6. A2's data download into a chosen folder, its README and history;
// 7. removing A3: A1's list loses it and A3's host hears its removal;
// 8. C, in a room with B, deletes the account: the login screen, and C
//    gone from B's member list;
// 9. an invitation made and mailed, a refused address, the fault report
//    sent, and its Copy putting the report on the clipboard.
import { mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";

import type { Browser, Locator, Page } from "playwright-core";
import { afterAll, beforeAll, describe, expect, it } from "vitest";

import { FaultProxy, launch_browser, Relay } from "./fixture";
import {
  add_person,
  close_person,
  create_room,
  expect_text,
  message_cards,
  open_person,
  open_room,
  type Person,
  poll,
  post,
  post_composed,
  composer_field,
  room_entry,
  sign_in,
  sign_up,
  browser_jpeg,
} from "./steps";

let relay: Relay;
let proxy: FaultProxy;
let browser: Browser;
let a1: Person;
let b: Person;
let a2: Person | undefined;
let a3: Person | undefined;
let c: Person | undefined;
let b_nick = "";
let a2_label = "";
let dropbox = "";
let files = "";
let key = "";
let b_room = "";
const kPersonEmail = "pia@example.com";

function invoke(page: Page, cmd: string, args: Record<string, unknown> = {}): Promise<unknown> {
  return page.evaluate(
    ([cmd, args]) => window.__nolvane_bridge!.invoke(cmd as string, args as Record<string, unknown>),
    [cmd, args] as const,
  );
}

function settings(page: Page): Locator {
  return page.getByRole("complementary", { name: "Settings", exact: true });
}

async function open_settings(page: Page): Promise<Locator> {
  const panel = settings(page);
  if (!(await panel.isVisible())) await page.getByRole("button", { name: "Settings", exact: true }).click();
  // the last of the opening steps has answered
  const invites = panel.getByRole("region", { name: "Invite friends" });
  await poll(
    async () => /left|None|\berror\b/.test((await invites.textContent()) ?? "") || (await invites.getByRole("alert").count()) > 0,
    30_000,
    async () => `Settings shows ${(await panel.count()) > 0 ? `"${await invites.textContent()}"` : "nothing"}`,
  );
  return panel;
}

function section(panel: Locator, name: string): Locator {
  return panel.getByRole("region", { name, exact: true });
}

interface Report {
  rooms: { name: string; photos: number }[];
}

beforeAll(async () => {
  files = mkdtempSync(join(tmpdir(), "nolvane-e2e-account-"));
  // The hosts share run.sh's HOME: its Dropbox names one folder before any host starts.
  dropbox = join(files, "Dropbox");
  mkdirSync(dropbox);
  mkdirSync(join(process.env.HOME!, ".dropbox"), { recursive: true });
  writeFileSync(join(process.env.HOME!, ".dropbox", "info.json"), JSON.stringify({ personal: { path: dropbox } }));
  proxy = await FaultProxy.start();
  relay = await Relay.start(proxy.address);
  proxy.forward_to(relay);
  browser = await launch_browser();
  [a1, b] = await Promise.all([open_person(browser, proxy), open_person(browser, proxy)]);
  await sign_in(a1, kPersonEmail);
  await sign_in(b, "quinn@example.com");
  await sign_up(a1, "Pia Park", "pia");
  b_nick = await sign_up(b, "Quinn Quay", "quinn");
  await create_room(a1.page, "Garden");
  expect(await add_person(a1.page, b_nick)).toBe("Added 1 device");
  await poll(async () => ((await invoke(b.page, "rooms")) as unknown[]).length === 1, 20_000, async () => "B has no room");
  b_room = ((await invoke(b.page, "rooms")) as { name: string }[])[0].name;
  await room_entry(b.page, b_room).click();

  // B posts a real JPEG; A1 shows it, and so keeps it.
  const jpeg = await browser_jpeg(b.page);
  writeFileSync(join(files, "pond.jpg"), Buffer.from(jpeg, "base64"));
  await b.host.control("window", { event: "drop", paths: [join(files, "pond.jpg")] });
  await b.page.locator(".pendingrow").first().waitFor({ timeout: 20_000 });
  await composer_field(b.page).fill("the pond at dusk");
  await post_composed(b.page);
  await message_cards(a1.page, "the pond at dusk").first().waitFor({ timeout: 30_000 });
  await message_cards(a1.page, "the pond at dusk").first().locator(".photoblock img").waitFor({ timeout: 20_000 });
  await poll(
    async () => ((await invoke(a1.page, "storage_report")) as Report).rooms.some((r) => r.name === "Garden" && r.photos > 0),
    20_000,
    async () => `A1 keeps no photo of Garden: ${JSON.stringify(await invoke(a1.page, "storage_report"))}`,
  );
});

afterAll(async () => {
  await close_person(c);
  await close_person(a3);
  await close_person(a2);
  await close_person(a1);
  await close_person(b);
  await browser?.close();
  await proxy?.stop();
  await relay?.stop();
  if (files) rmSync(files, { recursive: true, force: true });
  rmSync(join(process.env.HOME ?? files, ".dropbox"), { recursive: true, force: true });
});

describe.sequential("the account road", () => {
  it("1. turns the backup on into Dropbox, shows the key once and holds Settings until it is written down", async () => {
    const page = a1.page;
    const panel = await open_settings(page);
    const backup = section(panel, "Backup");
    await backup.getByRole("button", { name: "Back up into your Dropbox · Personal" }).click();
    const boxes = backup.locator(".keybox");
    await poll(async () => (await boxes.count()) === 8, 30_000, async () => `${await boxes.count()} key boxes`);
    key = (await boxes.allTextContents()).join("-");
    expect(key).toMatch(/^([A-Z0-9]{4}-){7}[A-Z0-9]{4}$/);
    const close = panel.getByRole("button", { name: "Close", exact: true });
    expect(await close.isDisabled()).toBe(true);
    await page.getByRole("button", { name: "Devices", exact: true }).click();
    expect(await page.getByRole("complementary", { name: "Devices" }).count()).toBe(0);
    expect(await panel.isVisible()).toBe(true);
    await backup.getByLabel("I wrote it down").check();
    await close.click();
    await settings(page).waitFor({ state: "detached" });

    const again = await open_settings(page);
    const line = section(again, "Backup").locator("b").first();
    await poll(
      async () => /^Backup: Dropbox · Personal · written .+ · .+$/.test((await line.textContent()) ?? ""),
      30_000,
      async () => `the backup line is "${await line.textContent()}"`,
    );
    expect(await section(again, "Backup").locator(".keybox").count()).toBe(0);
    await again.getByRole("button", { name: "Close", exact: true }).click();

    await open_room(page, "Garden");
    await post(page, "written before the backup");
    const third = await open_settings(page);
    await section(third, "Backup").getByRole("button", { name: "Back up now" }).click();
    await section(third, "Backup").getByText("Backup made", { exact: true }).waitFor({ timeout: 60_000 });
  });

  it("2. previews a keep time and removes the kept photo only on Keep these times", async () => {
    const panel = await open_settings(a1.page);
    const storage = section(panel, "Storage on this computer");
    const garden = storage.getByLabel("Storage of Garden");
    await garden.getByRole("button", { name: "Keep times" }).click();
    await garden.getByLabel("Photos", { exact: true }).selectOption("0");
    const plan = storage.getByRole("status");
    await poll(
      async () =>
        /^1 files \(.+\) would go — Garden: 1 \(.+\)\. Messages and text stay\.$/.test(
          ((await plan.textContent()) ?? "").replace(/\s+/g, " ").replace(/ Keep these times Cancel$/, "").trim(),
        ),
      20_000,
      async () => `the plan reads "${await plan.textContent()}"`,
    );
    expect(((await invoke(a1.page, "storage_report")) as Report).rooms.find((r) => r.name === "Garden")!.photos).toBeGreaterThan(0);
    await plan.getByRole("button", { name: "Keep these times" }).click();
    await storage.getByText(/^Saved\. 1 files \(.+\) went\.$/).waitFor({ timeout: 20_000 });
    await expect_text(garden.locator(".xs span").nth(1), "· photos 0 B");
  });

  it("3. links A2 with a six-digit code shown in A1's devices panel", async () => {
    a2 = await open_person(browser, proxy);
    const page = a2.page;
    const panel = a1.page.getByRole("complementary", { name: "Devices" });
    await a1.page.getByRole("button", { name: "Devices", exact: true }).click();
    await poll(async () => (await panel.locator(".mrow").count()) === 1, 20_000, async () => `A1 lists "${await panel.textContent()}"`);
    const before = await panel.locator(".mrow").evaluateAll((rows) => rows.map((r) => r.getAttribute("aria-label")));
    await panel.getByRole("button", { name: "Show a six-digit code" }).click();
    const shown = panel.getByLabel("Link code");
    await poll(async () => /^\d{6}$/.test(((await shown.textContent()) ?? "").trim()), 20_000, async () =>
      `the panel shows "${await panel.textContent()}"`,
    );
    const code = (await shown.textContent())!.trim();
    await a2.host.control("email", { email: kPersonEmail });
    await page.getByRole("button", { name: "Continue with Google" }).click();
    await page.getByLabel("Six-digit code").fill(code);
    await page.getByRole("button", { name: "Link", exact: true }).click();
    // both computers of the test are named after this machine, so the approval names the new one's device part too
    const label = panel.locator("p", { hasText: "Link" });
    const asked = new RegExp(`^Link ${String(await invoke(page, "device_name"))} \\(.+\\)\\?$`);
    await poll(async () => asked.test(((await label.textContent()) ?? "").trim()), 20_000, async () => `the panel asks "${await label.textContent()}"`);
    await panel.getByRole("button", { name: "Approve" }).click();
    await panel.getByText("Linked", { exact: true }).waitFor({ timeout: 60_000 });
    // the list gains A2, under the name the account gave it
    await poll(async () => (await panel.locator(".mrow").count()) === 2, 20_000, async () => `A1 lists "${await panel.textContent()}"`);
    const after = await panel.locator(".mrow").evaluateAll((rows) => rows.map((r) => r.getAttribute("aria-label")));
    a2_label = after.find((n) => !before.includes(n))!;
    expect(a2_label.startsWith(String(await invoke(page, "device_name")))).toBe(true);
    await room_entry(page, "Garden").waitFor({ timeout: 60_000 });
    await open_room(page, "Garden");
    await message_cards(page, "written before the backup").first().waitFor({ timeout: 30_000 });
    await post(page, "from the second computer");
    await message_cards(b.page, "from the second computer").first().waitFor({ timeout: 30_000 });
  });

  it("4. a wrong code fails on both sides, and A1's panel returns to idle", async () => {
    const other = await open_person(browser, proxy);
    try {
      const panel = a1.page.getByRole("complementary", { name: "Devices" });
      await panel.getByRole("button", { name: "Link another device" }).click();
      await panel.getByRole("button", { name: "Show a six-digit code" }).click();
      const shown = panel.getByLabel("Link code");
      await poll(async () => /^\d{6}$/.test(((await shown.textContent()) ?? "").trim()), 20_000, async () =>
        `the panel shows "${await panel.textContent()}"`,
      );
      const code = (await shown.textContent())!.trim();
      await other.host.control("email", { email: kPersonEmail });
      await other.page.getByRole("button", { name: "Continue with Google" }).click();
      await other.page.getByLabel("Six-digit code").fill(code === "000000" ? "111111" : "000000");
      await other.page.getByRole("button", { name: "Link", exact: true }).click();
      await other.page.getByText("the code was wrong; get a new one on your other device").waitFor({ timeout: 30_000 });
      await panel.getByText("the code was wrong or already used; show a new code and try again").waitFor({ timeout: 30_000 });
      await panel.getByRole("button", { name: "Show a six-digit code" }).waitFor();
      expect(await panel.getByLabel("Link code").count()).toBe(0);
    } finally {
      await close_person(other);
    }
  });

  it("5. restores A1's backup on A3 with the key in lower case without hyphens", async () => {
    a3 = await open_person(browser, proxy);
    await a3.host.control("email", { email: kPersonEmail });
    await a3.page.getByRole("button", { name: "Continue with Google" }).click();
    await a3.page.getByLabel("Six-digit code").waitFor({ timeout: 20_000 });
    const restore = a3.page.getByRole("region", { name: "Restore" });
    await restore.getByRole("button", { name: "I have no other device: restore from a backup" }).click();
    await restore.locator(".lab", { hasText: "Dropbox · Personal" }).waitFor({ timeout: 20_000 });
    await restore.locator(".backupchoice").first().click();
    await restore.locator("input.key").fill(key.replaceAll("-", "").toLowerCase());
    await restore.getByRole("button", { name: "Restore", exact: true }).click();
    await room_entry(a3.page, "Garden").waitFor({ timeout: 60_000 });
    await room_entry(a3.page, "Garden").click();
    await message_cards(a3.page, "written before the backup").first().waitFor({ timeout: 30_000 });
    await message_cards(a3.page, "the pond at dusk").first().waitFor({ timeout: 30_000 });
    // B's host takes A3 back into Garden on its own pass; B's next post reaches A3
    await post(b.page, "after the restore");
    await message_cards(a3.page, "after the restore").first().waitFor({ timeout: 60_000 });
  });

  it("6. downloads A2's data into a chosen folder", async () => {
    const out = join(files, "export");
    mkdirSync(out);
    await a2!.host.control("dialog", { entries: [out] });
    const panel = await open_settings(a2!.page);
    const download = section(panel, "Download my data");
    await download.getByRole("button", { name: "Download my data" }).click();
    const note = download.getByText(/^Saved in .+: 1 rooms, \d+ messages, \d+ files$/);
    await note.waitFor({ timeout: 60_000 });
    const [, folder, messages] = /^Saved in (.+): 1 rooms, (\d+) messages, \d+ files$/.exec((await note.textContent())!)!;
    expect(folder.startsWith(`${out}/`)).toBe(true);
    expect(readFileSync(join(folder, "README.txt"), "utf8").split("\n")[0]).not.toBe("");
    const history = readFileSync(join(folder, "restore", "history.jsonl"), "utf8").split("\n").filter((l) => l !== "");
    expect(history.length).toBeGreaterThanOrEqual(Number(messages));
    expect(history.length).toBeGreaterThan(0);
    await panel.getByRole("button", { name: "Close", exact: true }).click();
  });

  it("7. removes A3 through RemoveDeviceDialog; A3's host is refused by the relay", async () => {
    // opening the panel again reads the list, which now holds the restored A3
    const panel = a1.page.getByRole("complementary", { name: "Devices" });
    if (await panel.isVisible()) await panel.getByRole("button", { name: "Close", exact: true }).click();
    await a1.page.getByRole("button", { name: "Devices", exact: true }).click();
    // A3's row is the one A3 itself calls this computer
    const own = ((await invoke(a3!.page, "devices")) as { name: string; current: boolean }[]).find((d) => d.current);
    expect(own).toBeDefined();
    const name = own!.name;
    expect(name).not.toBe(a2_label);
    const target = panel.getByLabel(name, { exact: true });
    await poll(async () => (await target.count()) === 1, 30_000, async () => `A1 lists "${await panel.textContent()}"`);
    await target.getByRole("button", { name: "Remove" }).click();
    await a1.page.getByRole("dialog", { name: "Remove device" }).getByRole("button", { name: "Remove" }).click();
    await target.waitFor({ state: "detached", timeout: 30_000 });
    await a1.page.getByRole("dialog", { name: "Remove device" }).waitFor({ state: "detached" });
    // A3's next connect meets the relay's refusal (close code 4401): its window says it was removed
    await poll(
      async () =>
        ((await a3!.page.locator("body").textContent()) ?? "").includes("This computer was removed from your account"),
      90_000,
      async () => `A3 shows "${await a3!.page.locator("body").textContent()}"; its host logged ${a3!.host.log.slice(-2000)}`,
    );
  }, 150_000);

  it("8. C, in a room with B, deletes the account after a login with Google", async () => {
    c = await open_person(browser, proxy);
    await sign_in(c, "cara@example.com");
    await sign_up(c, "Cara Cole", "cara");
    await create_room(c.page, "Picnic");
    expect(await add_person(c.page, b_nick)).toBe("Added 1 device");
    const picnic = async (): Promise<string | undefined> =>
      ((await invoke(b.page, "rooms")) as { id: string; name: string }[]).find((r) => r.name === "Picnic")?.id;
    await poll(async () => (await picnic()) !== undefined, 30_000, async () => "B is not in Picnic");
    const room = (await picnic())!;
    const names = async (): Promise<string[]> =>
      ((await invoke(b.page, "members", { room })) as { name: string }[]).map((m) => m.name);
    await poll(async () => (await names()).includes("Cara Cole"), 30_000, async () => `B's Picnic: ${await names()}`);

    await open_settings(c.page);
    await c.page.getByRole("button", { name: "Delete my account" }).click();
    await c.host.control("email", { email: "cara@example.com" });
    await c.page.getByRole("dialog", { name: "Delete my account" }).getByRole("button", { name: "Log in with Google" }).click();
    await c.page.getByRole("button", { name: "Continue with Google" }).waitFor({ timeout: 60_000 });
    expect(await c.page.getByRole("dialog", { name: "Delete my account" }).count()).toBe(0);
    // B's next pass: its post in Picnic
    await open_room(b.page, "Picnic");
    await post(b.page, "after Cara left");
    await poll(async () => !(await names()).includes("Cara Cole"), 90_000, async () => `B's Picnic: ${await names()}`);
  }, 240_000);

  it("9. makes and mails an invitation, sends the fault report, and Copy puts the report on the clipboard", async () => {
    const page = a1.page;
    await page.context().grantPermissions(["clipboard-read", "clipboard-write"], { origin: a1.host.origin });
    const panel = await open_settings(page);
    const invite = section(panel, "Invite friends");
    await invite.getByRole("button", { name: "Make a link" }).click();
    const link = invite.getByLabel("Your invitation link");
    await poll(
      async () => (await link.inputValue().catch(() => "")).includes("/join/"),
      20_000,
      async () => `the invitation link reads ${await link.inputValue().catch(() => "nothing")}`,
    );
    const address = invite.getByLabel("Email address");
    await address.fill(" friend@example.org ");
    await invite.getByRole("button", { name: "Send by mail" }).click();
    await invite.getByText("Sent. The mail names your nickname.").waitFor();
    await address.fill("friend@example");
    await invite.getByRole("button", { name: "Send by mail" }).click();
    await expect_text(invite.getByRole("alert"), "that email address does not look right");
    await section(panel, "Report a problem").getByRole("button", { name: "Report a problem" }).click();
    const dialog = page.getByRole("dialog", { name: "Report a problem" });
    const report = dialog.getByLabel("The report");
    await poll(async () => ((await report.textContent()) ?? "") !== "", 20_000, async () => "the report is empty");
    await dialog.getByRole("button", { name: "Send to nolvane" }).click();
    await dialog.getByText("Sent. The operators can answer you within 30 days.").waitFor();
    await dialog.getByRole("button", { name: "Copy", exact: true }).click();
    await dialog.getByText("Copied.").waitFor();
    expect(await page.evaluate(() => navigator.clipboard.readText())).toBe(await report.textContent());
    await dialog.getByRole("button", { name: "Close", exact: true }).click();
  });
});
