/// <reference types="node" />
// Steps a person takes in the real front end, shared by the browser tests
// that walk a road through several test hosts. Each step waits until the
// screen shows that it is done, so the next one starts from a settled page.
import type { Browser, Locator, Page } from "playwright-core";

import { Host, open_page } from "./fixture";

// One person: a test host on its own data folder and its page.
export interface Person {
  host: Host;
  page: Page;
}

// A host whose settings name the relay (or a proxy in front of it), with its page at the login screen.
export async function open_person(browser: Browser, relay: { readonly address: string }): Promise<Person> {
  const host = await Host.start(relay);
  const page = await open_page(browser, host);
  await page.getByRole("button", { name: "Continue with Google" }).waitFor();
  return { host, page };
}

// After a failed step: what each page shows and the end of its host's log.
export async function show_people(people: ReadonlyArray<readonly [string, Person | undefined]>): Promise<void> {
  for (const [who, person] of people) {
    const text = await person?.page
      .locator("body")
      .innerText()
      .catch((e) => String(e));
    console.log(`--- ${who}'s page ---\n${text}\n--- ${who}'s host ---\n${person?.host.log.slice(-4000)}`);
  }
}

export async function close_person(person: Person | undefined): Promise<void> {
  await person?.page.close();
  await person?.host.stop();
}

// Signs in through the stand-in browser with this address and waits for the sign-up screen naming it.
export async function sign_in(person: Person, email: string): Promise<void> {
  await person.host.control("email", { email });
  await person.page.getByRole("button", { name: "Continue with Google" }).click();
  await person.page.getByRole("heading", { name: "Sign up" }).waitFor();
  await person.page.locator(".signup b", { hasText: email }).waitFor();
}

export function digits_field(page: Page): Locator {
  return page.getByRole("textbox", { name: "Digits" });
}

// The digits the sign-up screen offers, once it has offered some.
export async function suggested_digits(page: Page): Promise<string> {
  const field = digits_field(page);
  await poll(async () => /^\d{3}$/.test(await field.inputValue()), 20_000, () =>
    field.inputValue().then((v) => `the sign-up screen offered no digits, it shows "${v}"`),
  );
  return field.inputValue();
}

// Fills the sign-up screen; without digits the suggested ones stay. Returns the nickname it shows.
export async function fill_sign_up(page: Page, name: string, name_part: string, digits?: string): Promise<string> {
  await page.getByLabel("Your name", { exact: true }).fill(name);
  await page.getByLabel("Nickname", { exact: true }).fill(name_part);
  if (digits !== undefined) await digits_field(page).fill(digits);
  const shown = `${name_part}.${digits ?? (await suggested_digits(page))}`;
  await page.locator(".signup .live b", { hasText: shown }).waitFor();
  return shown;
}

export async function create_account(page: Page): Promise<void> {
  await page.getByRole("button", { name: "Create my account" }).click();
}

// Waits for the main window with this person's nickname in the sidebar.
export async function main_window(page: Page, nickname: string): Promise<void> {
  await page.getByRole("region", { name: "You", exact: true }).getByText(nickname, { exact: true }).waitFor();
}

// The whole sign-up with the suggested digits: returns the nickname taken.
export async function sign_up(person: Person, name: string, name_part: string): Promise<string> {
  const nickname = await fill_sign_up(person.page, name, name_part);
  await create_account(person.page);
  await main_window(person.page, nickname);
  return nickname;
}

// A room's entry in the sidebar's room list.
export function room_entry(page: Page, room: string): Locator {
  return page
    .getByRole("region", { name: "Rooms", exact: true })
    .getByRole("button")
    .filter({ has: page.locator(".trunc", { hasText: new RegExp(`^# ${escape_regexp(room)}$`) }) });
}

export function room_header(page: Page): Locator {
  return page.getByRole("region", { name: "Room", exact: true }).getByRole("heading", { level: 2 });
}

// Creates a room from the sidebar and waits until it is open.
export async function create_room(page: Page, room: string): Promise<void> {
  await page.getByRole("textbox", { name: "New room" }).fill(room);
  await page.getByRole("button", { name: "+ New room" }).click();
  await room_entry(page, room).waitFor();
  await expect_text(room_header(page), `# ${room}`);
}

export async function open_room(page: Page, room: string): Promise<void> {
  await room_entry(page, room).click();
  await expect_text(room_header(page), `# ${room}`);
}

export function members_panel(page: Page): Locator {
  return page.getByRole("complementary", { name: "Members", exact: true });
}

export async function open_members(page: Page): Promise<Locator> {
  const panel = members_panel(page);
  if (!(await panel.isVisible())) await page.getByRole("button", { name: "Members", exact: true }).click();
  await panel.getByRole("region", { name: "Your name in this room" }).waitFor();
  return panel;
}

// A member's row in the open members panel, by the name shown.
export function member_row(page: Page, name: string): Locator {
  return members_panel(page).locator(`.mrow[aria-label="${name.replace(/["\\]/g, "\\$&")}"]`);
}

// Adds someone by nickname through the members panel; returns the panel's success text.
export async function add_person(page: Page, nickname: string): Promise<string> {
  const panel = await open_members(page);
  await panel.getByRole("textbox", { name: "Nickname to add" }).fill(nickname);
  await panel.getByRole("button", { name: "Add", exact: true }).click();
  const done = panel.locator(".note.good, .note.bad").first();
  await done.waitFor();
  return (await done.textContent())?.trim() ?? "";
}

export function composer_field(page: Page): Locator {
  return page.getByRole("textbox", { name: "Message", exact: true });
}

// Message cards in the open room's timeline, those holding the text if given.
export function message_cards(page: Page, text?: string): Locator {
  const cards = page.getByRole("log", { name: "Messages" }).locator("article.msg");
  return text === undefined ? cards : cards.filter({ hasText: text });
}

// Posts what the composer holds (and the pending files) and waits until the composer is empty again.
export async function post_composed(page: Page): Promise<void> {
  await page.locator(".composer").getByRole("button", { name: "Post", exact: true }).click();
  await expect_value(composer_field(page), "");
}

// Writes a plain text and posts it; waits for its card in the own timeline.
export async function post(page: Page, text: string): Promise<void> {
  await composer_field(page).fill(text);
  await post_composed(page);
  await message_cards(page, text).first().waitFor();
}

// Waits until the open room's timeline, longer than its box, is scrolled to its end with its newest
// card in full view.
export async function expect_newest_in_view(page: Page, text: string): Promise<void> {
  const log = page.getByRole("log", { name: "Messages" });
  const state = () =>
    log.evaluate((list) => {
      const cards = list.querySelectorAll("article.msg");
      const newest = cards[cards.length - 1];
      const box = list.getBoundingClientRect();
      const card = newest?.getBoundingClientRect();
      return {
        newest: newest?.textContent ?? "",
        inView: card !== undefined && card.top >= box.top - 1 && card.bottom <= box.bottom + 1,
        fromEnd: list.scrollHeight - list.scrollTop - list.clientHeight,
        overflows: list.scrollHeight > list.clientHeight,
      };
    });
  await poll(
    async () => {
      const now = await state();
      return now.overflows && now.newest.includes(text) && now.inView && now.fromEnd <= 8;
    },
    20_000,
    async () => `the timeline does not show "${text}" at its end: ${JSON.stringify(await state())}`,
  );
}

// Waits until the element's whole text is the given one.
export async function expect_text(locator: Locator, text: string, timeout = 20_000): Promise<void> {
  await poll(async () => (await locator.first().textContent())?.trim() === text, timeout, () =>
    locator
      .first()
      .textContent()
      .then((t) => `expected "${text}", the page shows "${t?.trim()}"`),
  );
}

// Waits until the focused element is the one whose accessible name (its label or its text) is given.
export async function expect_focus(page: Page, name: string, timeout = 10_000): Promise<void> {
  const focused = () =>
    page.evaluate(() => {
      const now = document.activeElement;
      return now?.getAttribute("aria-label") ?? now?.textContent?.trim() ?? "";
    });
  await poll(async () => (await focused()) === name, timeout, () =>
    focused().then((f) => `expected the focus on "${name}", it is on "${f}"`),
  );
}

// Presses each key in turn and waits for the focus it should move to.
export async function press_for_focus(page: Page, steps: [key: string, name: string][]): Promise<void> {
  for (const [key, name] of steps) {
    await page.keyboard.press(key);
    await expect_focus(page, name);
  }
}

// Waits until the field's value is the given one.
export async function expect_value(locator: Locator, value: string, timeout = 20_000): Promise<void> {
  await poll(async () => (await locator.inputValue()) === value, timeout, () =>
    locator.inputValue().then((v) => `expected the value "${value}", the field holds "${v}"`),
  );
}

// Calls check until it holds, every 100 ms, at most timeout ms; then fails with what describe says.
export async function poll(
  check: () => Promise<boolean>,
  timeout: number,
  describe: () => Promise<string>,
): Promise<void> {
  const end = Date.now() + timeout;
  for (;;) {
    if (await check().catch(() => false)) return;
    if (Date.now() > end) throw new Error(await describe().catch((e) => String(e)));
    await new Promise((resolve) => setTimeout(resolve, 100));
  }
}

function escape_regexp(text: string): string {
  return text.replace(/[.*+?^${}()|[\]\\]/g, "\\$&");
}

// A small real JPEG from the browser's own encoder, as base64.
export async function browser_jpeg(page: Page): Promise<string> {
  return page.evaluate(() => {
    const canvas = document.createElement("canvas");
    canvas.width = 64;
    canvas.height = 48;
    const g = canvas.getContext("2d")!;
    g.fillStyle = "#3a7";
    g.fillRect(0, 0, 64, 48);
    return canvas.toDataURL("image/jpeg", 0.9).split(",")[1];
  });
}
