/// <reference types="node" />
// A room kept open while it grows. Two Release test hosts on one relay, in
// Debian's chromium: B opens "Beds" while it is empty and stays at its end
// while A posts 1,500 messages into it through the bridge. Part of "window":
//   the rows B's timeline draws then (target: at most 400), and a new
//     message from A's send call to B's painted card, median of 10 (target:
//     1.25 times the same room reopened, measured in the same run)
//   the same room reopened: its rows and the same median, the anchor
//   after B follows a relative link to a file the room does not hold and is
//     back at the end: the rows (at most 400) and the median (1.25 times the
//     reopened room's)
// With NOLVANE_BEFORE_HOST_BIN naming another test host (an earlier build),
// its figures come first, from the same run and the same relay. Every figure
// is printed with whether its target held; a missed target does not fail the
// run.
import type { Browser, Page } from "playwright-core";
import { afterAll, beforeAll, describe, test } from "vitest";

import { install_bridge_shim } from "../../tests/e2e/bridge-shim";
import { Host, kPageLocale, launch_browser, Relay } from "../../tests/e2e/fixture";
import {
  add_person,
  create_room,
  expect_text,
  message_cards,
  open_room,
  type Person,
  room_entry,
  show_people,
  sign_in,
  sign_up,
} from "../../tests/e2e/steps";
import { Figures, load_average, median } from "./figures";

const kGrowth = 1500;
const kRounds = 10;
const kWarmRounds = 2;
const kSettleMs = 3000;
// at most this many rows drawn while the view sits at the end
const kMostRows = 400;

const figures = new Figures(72, 1);

let relay: Relay;
let browser: Browser;

async function open_person(program: string | undefined): Promise<Person> {
  const host = await Host.start(relay, undefined, program);
  const page = await browser.newPage({ ...kPageLocale, viewport: { width: 1200, height: 800 } });
  await page.addInitScript(install_bridge_shim, host.token);
  await page.goto(host.page_address);
  await page.getByRole("button", { name: "Continue with Google" }).waitFor();
  return { host, page };
}

async function invoke(page: Page, cmd: string, args: Record<string, unknown>): Promise<unknown> {
  return page.evaluate(
    ([cmd, args]) =>
      (
        window as unknown as { __nolvane_bridge: { invoke: (c: string, a: unknown) => Promise<unknown> } }
      ).__nolvane_bridge.invoke(cmd as string, args),
    [cmd, args] as const,
  );
}

// In the page: from now, the wall-clock time the newest card first holding
// `text` was painted. Only the last cards are looked at, so that watching
// costs the same however many the timeline holds.
function watch_card(text: string): void {
  const w = window as unknown as { __card: Promise<number> };
  w.__card = new Promise((resolve) => {
    const shown = () => {
      const cards = document.querySelectorAll('[role="log"][aria-label="Messages"] article.msg');
      for (let i = cards.length - 1; i >= 0 && i >= cards.length - 3; i--)
        if (cards[i].textContent?.includes(text)) return true;
      return false;
    };
    const done = () =>
      requestAnimationFrame(() => setTimeout(() => resolve(performance.timeOrigin + performance.now()), 0));
    if (shown()) return done();
    const observer = new MutationObserver(() => {
      if (!shown()) return;
      observer.disconnect();
      done();
    });
    observer.observe(document.body, { childList: true, subtree: true, characterData: true });
  });
}

function rows_drawn(page: Page): Promise<number> {
  return page.evaluate(() => document.querySelectorAll('[role="log"][aria-label="Messages"] .item').length);
}

// A's posts into the room, each from the send call to B's painted card, in
// wall-clock milliseconds; the first kWarmRounds are not counted.
async function new_messages(a: Page, b: Page, room: string, label: string): Promise<number[]> {
  const times: number[] = [];
  for (let i = 0; i < kWarmRounds + kRounds; i++) {
    const text = `${label} ${String(i).padStart(2, "0")} the beds want water`;
    await b.evaluate(watch_card, text);
    const sent = await a.evaluate(
      async ([room, text]) => {
        const at = performance.timeOrigin + performance.now();
        await (
          window as unknown as { __nolvane_bridge: { invoke: (c: string, a: unknown) => Promise<unknown> } }
        ).__nolvane_bridge.invoke("send_with_attachments", { room, text, mentions: [], files: [] });
        return at;
      },
      [room, text] as const,
    );
    const painted = await b.evaluate(() => (window as unknown as { __card: Promise<number> }).__card);
    if (i >= kWarmRounds) times.push(painted - sent);
  }
  return times;
}

async function to_end(b: Page): Promise<void> {
  await b.evaluate(async () => {
    const list = document.querySelector<HTMLElement>('[role="log"][aria-label="Messages"]')!;
    list.scrollTop = list.scrollHeight;
    await new Promise((resolve) => requestAnimationFrame(() => setTimeout(resolve, 0)));
  });
}

// Every figure of one test host program, its name first in each.
// `tag` keeps the accounts of each program apart on the one relay.
async function measure(who: string, tag: string, program: string | undefined): Promise<void> {
  const a = await open_person(program);
  const b = await open_person(program);
  try {
    await sign_in(a, `ann.${tag}@example.com`);
    await sign_up(a, "Ann Bird", `ann_${tag}`);
    await sign_in(b, `bo.${tag}@example.com`);
    const nick = await sign_up(b, "Bo Finch", `bo_${tag}`);
    await create_room(b.page, "Notes");
    await create_room(a.page, "Beds");
    const added = await add_person(a.page, nick);
    if (added !== "Added 1 device") throw new Error(`adding ${nick} said "${added}"`);
    // A posts from another room, so that its own timeline costs nothing here
    await create_room(a.page, "Elsewhere");
    await room_entry(b.page, "Beds").waitFor({ timeout: 30_000 });
    await open_room(b.page, "Beds");
    const rooms = (await invoke(a.page, "rooms", {})) as { id: string; name: string }[];
    const room = rooms.find((r) => r.name === "Beds")!.id;

    const start = Date.now();
    await a.page.evaluate(
      async ([room, count]) => {
        const bridge = (
          window as unknown as { __nolvane_bridge: { invoke: (c: string, a: unknown) => Promise<unknown> } }
        ).__nolvane_bridge;
        for (let i = 0; i < (count as number); i++)
          await bridge.invoke("send_with_attachments", {
            room,
            text: `grow ${String(i).padStart(4, "0")} the beans by the wall`,
            mentions: [],
            files: [],
          });
      },
      [room, kGrowth] as const,
    );
    await message_cards(b.page, `grow ${String(kGrowth - 1).padStart(4, "0")} `).waitFor({ timeout: 600_000 });
    figures.note(`${who}: ${kGrowth} messages posted and shown to B`, (Date.now() - start) / 1000, "s");
    // what the burst left to do on both hosts ends before the first round
    await b.page.waitForTimeout(kSettleMs);

    const kept = await new_messages(a.page, b.page, room, "kept");
    const keptRows = await rows_drawn(b.page);

    await open_room(b.page, "Notes");
    await open_room(b.page, "Beds");
    const reopened = await new_messages(a.page, b.page, room, "reopened");
    const reopenedRows = await rows_drawn(b.page);

    await invoke(a.page, "send_with_attachments", { room, text: "see [the old notes](old-notes.md)", mentions: [], files: [] });
    const link = b.page.getByRole("log", { name: "Messages" }).getByRole("link", { name: "the old notes" });
    await link.waitFor({ timeout: 30_000 });
    await link.click();
    await expect_text(b.page.locator(".linknotice"), "this link points to a file nolvane does not have here");
    await to_end(b.page);
    const linked = await new_messages(a.page, b.page, room, "linked");
    const linkedRows = await rows_drawn(b.page);

    const anchor = median(reopened);
    figures.figure(`${who}: kept open since empty, rows drawn`, keptRows, "rows", kMostRows);
    figures.figure(
      `${who}: kept open, new message to B's card, median of ${kRounds}`,
      median(kept),
      "ms",
      Math.round(12.5 * anchor) / 10,
    );
    figures.note(`${who}: kept open, new message to B's card, slowest`, Math.max(...kept), "ms");
    figures.note(`${who}: reopened (anchor), rows drawn`, reopenedRows, "rows");
    figures.note(`${who}: reopened (anchor), new message to B's card, median`, anchor, "ms");
    figures.note(`${who}: reopened (anchor), new message to B's card, slowest`, Math.max(...reopened), "ms");
    figures.figure(`${who}: after a broken relative link, rows drawn`, linkedRows, "rows", kMostRows);
    figures.figure(
      `${who}: after a broken relative link, new message to B's card, median`,
      median(linked),
      "ms",
      Math.round(12.5 * anchor) / 10,
    );
    figures.note(`${who}: after a broken relative link, new message, slowest`, Math.max(...linked), "ms");
    figures.note(`${who}: kept open, median as a ratio to the reopened room's`, median(kept) / anchor, "x");
    figures.note(`${who}: after the link, median as a ratio to the reopened room's`, median(linked) / anchor, "x");
  } catch (e) {
    await show_people([
      ["A", a],
      ["B", b],
    ]);
    throw e;
  } finally {
    for (const person of [a, b]) {
      await person.page.close();
      await person.host.stop();
    }
  }
}

beforeAll(async () => {
  relay = await Relay.start();
  browser = await launch_browser();
}, 120_000);

afterAll(async () => {
  figures.note("load average (1 minute) at the end", load_average(), "");
  figures.print();
  await browser?.close();
  await relay?.stop();
});

describe("window growing room", () => {
  const programs: [string, string, string | undefined][] = [["this build", "now", undefined]];
  const before = process.env.NOLVANE_BEFORE_HOST_BIN;
  if (before) programs.unshift(["before", "before", before]);
  for (const [who, tag, program] of programs) {
    test(`B keeps a room open while A posts ${kGrowth} messages: ${who}`, async () => {
      figures.note(`${who}: load average (1 minute) at the start`, load_average(), "");
      await measure(who, tag, program);
    }, 1_200_000);
  }
});
