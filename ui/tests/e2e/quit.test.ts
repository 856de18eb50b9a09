/// <reference types="node" />
// A quit while the relay hangs: the test host ends within the app's quit
// wait, as the desktop program does, and what the page posted meanwhile goes
// out once after the next start.
import type { Browser } from "playwright-core";
import { afterAll, beforeAll, expect, it } from "vitest";

import { Host, launch_browser, open_page, Relay } from "./fixture";
import {
  add_person,
  close_person,
  composer_field,
  create_room,
  message_cards,
  open_person,
  type Person,
  poll,
  post_composed,
  show_people,
  sign_in,
  sign_up,
} from "./steps";

// The app's quit wait (kQuitWait) and the end of the process after it.
const kQuitBound = 3_000 + 2_000;

let relay: Relay;
let browser: Browser;
let a: Person | undefined;
let b: Person | undefined;
let a_again: Person | undefined;

beforeAll(async () => {
  relay = await Relay.start();
  browser = await launch_browser();
});

afterAll(async () => {
  await close_person(a_again);
  await close_person(a);
  await close_person(b);
  await browser?.close();
  await relay?.stop();
});

it("ends on SIGTERM within its quit wait while the relay hangs, and sends each post once after the next start", async () => {
  const texts = ["first of three", "second of three", "third of three"];
  try {
    // One after the other: the hosts share the keyring's one store key, made by the first.
    a = await open_person(browser, relay);
    b = await open_person(browser, relay);
    await sign_in(a, "ann@example.com");
    await sign_up(a, "Ann Bird", "ann");
    await sign_in(b, "bo@example.com");
    const b_nick = await sign_up(b, "Bo Bird", "bo");
    await create_room(a.page, "Garden");
    expect(await add_person(a.page, b_nick)).toBe("Added 1 device");
    await b.page.getByRole("region", { name: "Room", exact: true }).waitFor({ timeout: 20_000 });

    relay.pause();
    for (const text of texts) {
      await composer_field(a.page).fill(text);
      await post_composed(a.page);
    }
    // At once: a post whose text left the composer is the host's to keep.
    expect(await a.host.terminate()).toBeLessThan(kQuitBound);
    // Within the bound also when the host waited out its quit wait: it must not have.
    expect(a.host.log).not.toContain("quitting while a task still runs");

    relay.resume();
    const host = await Host.start(relay, a.host.data);
    a_again = { host, page: await open_page(browser, host) };
    const page_b = b.page;
    const arrived = async () => Promise.all(texts.map((text) => message_cards(page_b, text).count()));
    await poll(
      async () => (await arrived()).every((n) => n >= 1),
      60_000,
      async () => `B's page holds ${JSON.stringify(await arrived())} of the posts`,
    );
    const again = a_again.page;
    await poll(
      async () => (await again.getByText("Sending…").count()) === 0,
      30_000,
      async () => "A's page still shows a post sending",
    );
    expect(await arrived()).toEqual([1, 1, 1]);
  } catch (e) {
    await show_people([
      ["A", a],
      ["B", b],
      ["A again", a_again],
    ]);
    throw e;
  }
}, 240_000);
