/// <reference types="node" />
// The main road through two test hosts on one relay: A and B sign up, meet in
// a room, write, share a file, hand over rights, lose the relay for a while,
// and part. The steps share their state and run in order; a failing step
// leaves the later ones to fail after it.
import { copyFileSync } from "node:fs";
import { join } from "node:path";
import { fileURLToPath } from "node:url";

import type { Browser } from "playwright-core";
import { afterAll, afterEach, beforeAll, describe, expect, it } from "vitest";

import { FaultProxy, launch_browser, Relay } from "./fixture";
import {
  add_person,
  close_person,
  composer_field,
  create_account,
  create_room,
  digits_field,
  expect_focus,
  expect_newest_in_view,
  expect_text,
  expect_value,
  fill_sign_up,
  main_window,
  member_row,
  members_panel,
  message_cards,
  open_members,
  open_person,
  open_room,
  type Person,
  poll,
  post,
  post_composed,
  press_for_focus,
  room_entry,
  room_header,
  sign_in,
  sign_up,
  show_people,
} from "./steps";

const kPng = fileURLToPath(new URL("../../../tests/fixtures/pictures/png_text_time_exif8.png", import.meta.url));

let relay: Relay;
let proxy: FaultProxy;
let browser: Browser;
let a: Person;
let b: Person;
let a_nick = "";
let b_nick = "";

beforeAll(async () => {
  // Both reach the relay through the proxy, which step 7 takes away for a while.
  proxy = await FaultProxy.start();
  relay = await Relay.start(proxy.address);
  proxy.forward_to(relay);
  browser = await launch_browser();
  [a, b] = await Promise.all([open_person(browser, proxy), open_person(browser, proxy)]);
});

afterAll(async () => {
  await close_person(a);
  await close_person(b);
  await browser?.close();
  await proxy?.stop();
  await relay?.stop();
});

// A failing step shows what each page and host had come to.
afterEach(async (context) => {
  if (context.task.result?.state !== "fail") return;
  await show_people([
    ["A", a],
    ["B", b],
  ]);
});

describe.sequential("the main road through two hosts on one relay", () => {
  it("1. signs A in through the browser, to sign-up with A's address, and into the main window", async () => {
    await sign_in(a, "ann@example.com");
    // Both choose the same name part, so that B meets A's nickname in step 2.
    a_nick = await sign_up(a, "Ann Bird", "bird");
    expect(a_nick).toMatch(/^bird\.\d{3}$/);
  });

  it("2. refuses B the nickname A took, offers fresh digits unasked, and takes the second try", async () => {
    await sign_in(b, "bo@example.com");
    const taken = a_nick.slice(-3);
    await fill_sign_up(b.page, "Bo Bird", "bird", taken);
    await create_account(b.page);
    await b.page.getByRole("alert").filter({ hasText: "that nickname is taken" }).waitFor();
    const digits = digits_field(b.page);
    await poll(
      async () => /^\d{3}$/.test(await digits.inputValue()) && (await digits.inputValue()) !== taken,
      10_000,
      async () => `the digits stayed "${await digits.inputValue()}" after the refusal`,
    );
    b_nick = `bird.${await digits.inputValue()}`;
    await create_account(b.page);
    await main_window(b.page, b_nick);
  });

  it("3. lets A create Garden and add B by nickname, and B's sidebar shows the room", async () => {
    await create_room(a.page, "Garden");
    expect(await add_person(a.page, b_nick)).toBe("Added 1 device");
    const entry = b.page.getByRole("region", { name: "Rooms", exact: true }).locator("button.nav");
    await entry.first().waitFor({ timeout: 20_000 });
    expect(await entry.count()).toBe(1);
    // The only room opens by itself.
    await b.page.getByRole("region", { name: "Room", exact: true }).waitFor();
  });

  // The adder tells the newcomer the room's name and roles.
  it("3b. names the room Garden in B's sidebar", async () => {
    await room_entry(b.page, "Garden").waitFor({ timeout: 20_000 });
    await expect_text(room_header(b.page), "# Garden");
  });

  it("4. turns A's picked mention into a badge B sees as its own, and A's sent card has no delivery line", async () => {
    // The picker labels B by the name A has learnt for B by now.
    await member_row(a.page, "Bo Bird").waitFor({ timeout: 20_000 });
    await composer_field(a.page).pressSequentially("hello @b");
    const picker = a.page.getByRole("listbox", { name: "Mention someone" });
    await picker.waitFor();
    // "@b" offers both birds; A picks B.
    await picker.getByRole("option").filter({ hasText: b_nick }).dispatchEvent("mousedown");
    await expect_value(composer_field(a.page), "hello [@Bo Bird](mention:0)");
    await post_composed(a.page);

    const on_b = message_cards(b.page, "hello").first();
    await on_b.waitFor({ timeout: 20_000 });
    const badge = on_b.locator(".mention");
    expect(await badge.textContent()).toContain("@Bo Bird");
    expect(await badge.getAttribute("data-me")).toBe("1");

    const on_a = message_cards(a.page, "hello").first();
    await poll(
      async () => (await on_a.getByText("Sending…").count()) === 0,
      20_000,
      async () => "A's card still says Sending…",
    );
    expect(await on_a.locator(".deliveryfailed").count()).toBe(0);
    expect(await on_a.locator(".mention").getAttribute("data-me")).toBe("0");
  });

  it("5. shows A the file row of B's reply with a pending PNG", async () => {
    const png = join(b.host.folder, "plan.png");
    copyFileSync(kPng, png);
    // The file dialog the paper clip opens is answered by the host's recording dialogs.
    await b.host.control("dialog", { cancelled: false, entries: [png] });
    await b.page.getByRole("button", { name: "Attach files" }).click();
    const pending = b.page.getByLabel("Files to send");
    await pending.getByText("plan.png").waitFor();
    await composer_field(b.page).fill("the plan");
    await post_composed(b.page);
    await b.page.locator(".pending").waitFor({ state: "detached" });

    const reply = message_cards(a.page, "the plan").first();
    await reply.waitFor({ timeout: 20_000 });
    await reply.locator(".fname", { hasText: /^plan\.png · / }).first().waitFor();
  });

  it("6. lets A make B an admin, B rename Garden in the editor, and A's header follow", async () => {
    await open_members(a.page);
    const row = member_row(a.page, "Bo Bird");
    await row.getByRole("button", { name: "Actions for Bo Bird" }).click();
    await row.getByRole("menuitem", { name: "Make admin" }).click();
    const dialog = a.page.getByRole("dialog", { name: "Confirm room action" });
    await dialog.getByText("Make Bo Bird an admin of this room?").waitFor();
    await dialog.getByRole("button", { name: "Confirm" }).click();
    await dialog.waitFor({ state: "detached" });
    await row.locator(".rolebadge", { hasText: "Admin" }).waitFor();

    // B may rename once its rights follow the new role.
    const rename = b.page.getByRole("button", { name: "Rename", exact: true });
    await rename.waitFor({ timeout: 20_000 });
    await rename.click();
    await b.page.getByRole("textbox", { name: "Room name" }).fill("Garden Club");
    await b.page.locator(".renameeditor").getByRole("button", { name: "Save" }).click();
    await b.page.locator(".renameeditor").waitFor({ state: "detached" });
    await expect_text(room_header(b.page), "# Garden Club");
    await expect_text(room_header(a.page), "# Garden Club");
  });

  it("7. keeps A's post waiting while the relay is away, and delivers it once when it returns", async () => {
    const card = message_cards(a.page, "while away");
    await proxy.quiet(1500);
    proxy.hold();
    try {
      await composer_field(a.page).fill("while away");
      await a.page.locator(".composer").getByRole("button", { name: "Post", exact: true }).click();
      // The post's request is held; then the relay goes away altogether.
      await poll(
        async () => proxy.held_up() >= 100,
        20_000,
        async () => `only ${proxy.held_up()} bytes went towards the relay`,
      );
      proxy.down();
      await card.first().getByText("Sending…").waitFor({ timeout: 20_000 });
      await expect_value(composer_field(a.page), "");
      expect(await message_cards(b.page, "while away").count()).toBe(0);
    } finally {
      proxy.release();
    }
    // A comes back on its own and sends what waited; B, idle meanwhile, kept its connection.
    await poll(
      async () => (await card.count()) === 1 && (await card.first().getByText("Sending…").count()) === 0,
      20_000,
      async () => `A shows ${await card.count()} cards, the first saying ${await card.first().innerText()}`,
    );
    const on_b = message_cards(b.page, "while away");
    await on_b.first().waitFor({ timeout: 20_000 });
    // Once B has read past it, a second copy would show.
    await post(b.page, "back again");
    await message_cards(a.page, "back again").first().waitFor({ timeout: 20_000 });
    expect(await on_b.count()).toBe(1);
    expect(await card.count()).toBe(1);
  });

  it("7b. keeps the newest message in view on both pages through an exchange and after reopening the room", async () => {
    // Enough posts that the timeline overflows on both pages.
    for (let i = 1; i <= 8; i++) await post(a.page, `line ${i} from Ann`);
    await message_cards(b.page, "line 8 from Ann").first().waitFor({ timeout: 20_000 });
    await post(b.page, "and one from Bo");
    await message_cards(a.page, "and one from Bo").first().waitFor({ timeout: 20_000 });
    for (const page of [a.page, b.page]) await expect_newest_in_view(page, "and one from Bo");

    // Away to a room of one's own and back again.
    await create_room(a.page, "Porch");
    await create_room(b.page, "Shed");
    for (const page of [a.page, b.page]) {
      await open_room(page, "Garden Club");
      await expect_newest_in_view(page, "and one from Bo");
    }
  });

  it("8. lets a click on a link in a message navigate nowhere", async () => {
    await post(a.page, "look at https://example.org/garden");
    const link = message_cards(a.page, "look at").first().locator('a[href="https://example.org/garden"]');
    const address = a.page.url();
    const pages = browser.contexts().flatMap((c) => c.pages()).length;
    // Only the app's own confirmation asks, for either button; nothing has left the page.
    const confirm = a.page.getByRole("dialog", { name: "Open link" });
    for (const button of ["left", "middle"] as const) {
      await link.click({ button });
      await confirm.getByText("https://example.org/garden").waitFor();
      await confirm.getByRole("button", { name: "Cancel" }).click();
      await confirm.waitFor({ state: "detached" });
    }
    await a.page.waitForTimeout(300);
    expect(a.page.url()).toBe(address);
    expect(browser.contexts().flatMap((c) => c.pages()).length).toBe(pages);
    const state = (await a.host.control("state")) as { opened: string[] };
    expect(state.opened.filter((o) => o.includes("example.org"))).toEqual([]);
  });

  it("8b. walks B through the room menu and the leave dialog by keyboard, and Escape goes back each time", async () => {
    const page = b.page;
    await page.getByRole("button", { name: "Room actions" }).focus();
    await page.keyboard.press("Enter");
    const menu = page.getByRole("menu");
    await menu.waitFor();
    await expect_focus(page, "All messages");
    await press_for_focus(page, [
      ["ArrowDown", "Mentions only"],
      ["End", "Leave room"],
      ["ArrowDown", "All messages"],
      ["ArrowUp", "Leave room"],
      ["Home", "All messages"],
    ]);
    await page.keyboard.press("Escape");
    await menu.waitFor({ state: "detached" });
    await expect_focus(page, "Room actions");

    await page.keyboard.press("Enter");
    await expect_focus(page, "All messages");
    await press_for_focus(page, [["End", "Leave room"]]);
    await page.keyboard.press("Enter");
    const dialog = page.getByRole("dialog", { name: "Confirm room action" });
    await dialog.getByText("Leave this room?", { exact: false }).waitFor();
    await expect_focus(page, "Cancel");
    // Tab stays inside the dialog, both ways
    await press_for_focus(page, [
      ["Tab", "Confirm"],
      ["Tab", "Cancel"],
      ["Shift+Tab", "Confirm"],
    ]);
    await page.keyboard.press("Escape");
    await dialog.waitFor({ state: "detached" });
    // Escape cancelled: B is still in the room for step 9
    await expect_focus(page, "Room actions");
  });

  // Leaving is offered once B knows the room's roles.
  it("9. lets B leave through the confirmation: A's member list loses B, and B's entry shows left", async () => {
    await b.page.getByRole("button", { name: "Room actions" }).click();
    await b.page.getByRole("menuitem", { name: "Leave room" }).click();
    const dialog = b.page.getByRole("dialog", { name: "Confirm room action" });
    await dialog.getByText("Leave this room?", { exact: false }).waitFor();
    await dialog.getByRole("button", { name: "Confirm" }).click();
    await dialog.waitFor({ state: "detached" });
    await room_entry(b.page, "Garden Club").getByText("left", { exact: true }).waitFor({ timeout: 20_000 });

    await members_panel(a.page).waitFor();
    await member_row(a.page, "Bo Bird").waitFor({ state: "detached", timeout: 20_000 });
    await member_row(a.page, "Ann Bird").waitFor();
  });
});
