/// <reference types="node" />
// One message's way from A's Enter to the screens of two receivers in the same
// room, side by side: B1, who has only that room, and B50, who also has 50
// rooms of their own with one message each. Three Release test hosts on one
// relay, in Debian's chromium. Part of "window":
//   B1's card painted, median of 20 sends (target: 2 times the send command's
//     own round trip measured in the same run), with the 95th percentile
//   B50's card painted, median of 20 sends (target: 1.25 times B1's in the
//     same run), with the 95th percentile
//   A's own card painted (target: 1.25 times that round trip)
//   every key typed into A's composer while a send is on its way lands, in
//     order (target: all 20 next messages whole)
//   a second message Y sent 10, 40 and 100 ms after the first's answer: Y's
//     send call to Y's card painted on B1 and on B50, median of 6 rounds per
//     gap (target at 10 ms: B50 within 1.5 times B1's in the same run); Y
//     comes while B50's pass for X still sweeps its other rooms
//   a stream into the room, one message every 50 ms for 10 s: the relay
//     requests each receiver sent meanwhile, counted from its host's timing
//     marks, and the CPU its host's process used (target: B50 at most 1.5
//     times B1's in the same run); the last message's card painted on each
//     (target: B50 within 1.5 times B1's)
// Beside them, each step of the path from the Enter: the page's side from the
// probe (the send call, the `changed` event, the page's read, the paint), the
// hosts' side from their timing marks (NOLVANE_TIMING: the commands, the
// relay's answers and notices, the sync pass, the events), and the load
// average at the start and the end. Every figure is printed with whether its
// target held; a missed target does not fail the run.
import type { Browser, Page } from "playwright-core";
import { afterAll, beforeAll, describe, test } from "vitest";

import { install_bridge_shim } from "../../tests/e2e/bridge-shim";
import { Host, kPageLocale, launch_browser, Relay } from "../../tests/e2e/fixture";
import {
  add_person,
  composer_field,
  create_room,
  expect_text,
  open_room,
  type Person,
  room_entry,
  room_header,
  show_people,
  sign_in,
  sign_up,
} from "../../tests/e2e/steps";
import { cpu_ms, Figures, load_average } from "./figures";
import { install_probe } from "./probe";

const kSends = 20;
const kWarmSends = 2;
// Typed after each Enter, while the send is on its way, at about 30 keys a second.
const kKeyDelay = 30;
// B50's own rooms, each with one message.
const kOwnRooms = 50;
// The second message's gaps after the first's answer, and the rounds of each.
const kGaps = [10, 40, 100];
const kGapRounds = 6;
// The stream: a message every so many milliseconds, for so long.
const kStreamGap = 50;
const kStreamFor = 10_000;

const figures = new Figures(66, 1);

// A limit as printed, in tenths of a millisecond.
function tenths(ms: number): number {
  return Math.round(ms * 10) / 10;
}

function stats(values: number[]): { median: number; p95: number } {
  const sorted = [...values].sort((a, b) => a - b);
  const at = (q: number) => sorted[Math.min(sorted.length - 1, Math.floor(q * sorted.length))];
  return { median: at(0.5), p95: at(0.95) };
}

function text_of(i: number): string {
  return `send ${String(i).padStart(2, "0")} the beans by the wall want water`;
}

// The hosts' timing marks since the start, as wall-clock milliseconds.
type Mark = { step: string; at: number };
function marks_of(host: Host): Mark[] {
  const out: Mark[] = [];
  for (const line of host.log.split("\n")) {
    const m = /^nolvane-timing (.+) (\d+\.\d+)$/.exec(line);
    if (m) out.push({ step: m[1], at: Number(m[2]) });
  }
  return out;
}

// In the page: a card holding the text, from the first DOM change that shows
// it to the frame after it painted; and Enter's time in the composer.
function install_watch(): void {
  const w = window as unknown as {
    __watch: (text: string) => void;
    __seen: Promise<{ dom: number; painted: number }>;
    __enters: number[];
    __handled: number[];
  };
  w.__enters = [];
  w.__handled = [];
  document.addEventListener(
    "keydown",
    (e) => {
      if (e.key !== "Enter" || e.shiftKey) return;
      w.__enters.push(e.timeStamp);
      w.__handled.push(performance.now());
    },
    true,
  );
  w.__watch = (text) => {
    w.__seen = new Promise((resolve) => {
      const shown = () =>
        [...document.querySelectorAll('[role="log"][aria-label="Messages"] article.msg')].some((c) =>
          c.textContent?.includes(text),
        );
      const done = () => {
        const dom = performance.now();
        requestAnimationFrame(() => setTimeout(() => resolve({ dom, painted: performance.now() }), 0));
      };
      if (shown()) return done();
      const observer = new MutationObserver(() => {
        if (!shown()) return;
        observer.disconnect();
        done();
      });
      observer.observe(document.body, { childList: true, subtree: true, characterData: true });
    });
  };
}

let relay: Relay;
let browser: Browser;
let a: Person;
let b1: Person;
let b50: Person;

// Rooms of the person's own, each with one message, made through the bridge.
async function own_rooms(page: Page, count: number): Promise<void> {
  await page.evaluate(async (count) => {
    const bridge = (
      window as unknown as {
        __nolvane_bridge: { invoke: (cmd: string, args: Record<string, unknown>) => Promise<unknown> };
      }
    ).__nolvane_bridge;
    for (let i = 0; i < count; i++) {
      const room = (await bridge.invoke("create_room", { name: `Own ${i}` })) as string;
      await bridge.invoke("send_with_attachments", { room, text: `note ${i}`, mentions: [], files: [] });
    }
  }, count);
}

async function open_timed_person(): Promise<Person> {
  const host = await Host.start(relay, undefined, undefined, { ...process.env, NOLVANE_TIMING: "1" });
  const page = await browser.newPage({ ...kPageLocale, viewport: { width: 1200, height: 800 } });
  // the probe first, so that the shim's socket is the observed one
  await page.addInitScript(install_probe);
  await page.addInitScript(install_bridge_shim, host.token);
  await page.addInitScript(install_watch);
  await page.goto(host.page_address);
  await page.getByRole("button", { name: "Continue with Google" }).waitFor();
  return { host, page };
}

type Times = Record<string, number>;

// The page's steps of one send, each from the Enter, in that page's clock.
async function page_steps(page: Page, from: number, enter: number, side: "a" | "b"): Promise<Times> {
  return page.evaluate(
    ([from, enter, side]) => {
      const probe = window.__probe!;
      const out: Record<string, number> = {};
      const calls = probe.calls.slice(from as number);
      const since = (t: number) => t - (enter as number);
      if (side === "a") {
        const send = calls.find((c) => c.cmd === "send_with_attachments");
        if (send) {
          out["page: send call sent"] = since(send.sent);
          if (send.answered !== null) out["page: send call answered"] = since(send.answered);
        }
      }
      const changed = probe.events.find((e) => e.event === "changed" && e.at >= (enter as number));
      if (changed) out["page: changed event"] = since(changed.at);
      const read = calls.find((c) => c.cmd === "messages");
      if (read) {
        out["page: first messages call sent"] = since(read.sent);
        if (read.answered !== null) out["page: first messages call answered"] = since(read.answered);
      }
      out["page: calls made"] = calls.length;
      return out;
    },
    [from, enter, side] as const,
  );
}

// The first mark of each step in [start, end), from the Enter.
function host_steps(marks: Mark[], who: string, start: number, end: number): Times {
  const out: Times = {};
  for (const m of marks) {
    if (m.at < start || m.at >= end) continue;
    const name = `${who}: ${m.step}`;
    if (!(name in out)) out[name] = m.at - start;
  }
  return out;
}

beforeAll(async () => {
  relay = await Relay.start();
  browser = await launch_browser();
  [a, b1, b50] = await Promise.all([open_timed_person(), open_timed_person(), open_timed_person()]);
}, 120_000);

afterAll(async () => {
  figures.note("load average (1 minute) at the end", load_average(), "");
  figures.print();
  for (const person of [a, b1, b50]) {
    await person?.page.close();
    await person?.host.stop();
  }
  await browser?.close();
  await relay?.stop();
});

// The three people, B50's own rooms, and A's room "Beds" with B1 and B50 in
// it, open on both receivers; made once for the tests that need them.
let prepared: Promise<void> | undefined;
function ready(): Promise<void> {
  prepared ??= (async () => {
    try {
      await sign_in(a, "ann@example.com");
      await sign_up(a, "Ann Bird", "ann");
      await sign_in(b1, "bo@example.com");
      const b1_nick = await sign_up(b1, "Bo Finch", "bo");
      await sign_in(b50, "cy@example.com");
      const b50_nick = await sign_up(b50, "Cy Wren", "cy");
      await own_rooms(b50.page, kOwnRooms);
      await create_room(a.page, "Beds");
      for (const nick of [b1_nick, b50_nick]) {
        const added = await add_person(a.page, nick);
        if (added !== "Added 1 device") throw new Error(`adding ${nick} said "${added}"`);
      }
      await expect_text(room_header(b1.page), "# Beds", 30_000);
      await room_entry(b50.page, "Beds").waitFor({ timeout: 30_000 });
      await open_room(b50.page, "Beds");
    } catch (e) {
      await show_people([
        ["A", a],
        ["B1", b1],
        ["B50", b50],
      ]);
      throw e;
    }
  })();
  return prepared;
}

// The id of the room of that name in the person's list.
async function room_named(page: Page, name: string): Promise<string> {
  const room = await page.evaluate(async (name) => {
    const bridge = (
      window as unknown as {
        __nolvane_bridge: { invoke: (cmd: string, args: Record<string, unknown>) => Promise<unknown> };
      }
    ).__nolvane_bridge;
    const rooms = (await bridge.invoke("rooms", {})) as { id: string; name: string }[];
    return rooms.find((r) => r.name === name)?.id;
  }, name);
  if (room === undefined) throw new Error(`no room ${name} in the list`);
  return room;
}

const watch = (p: Page, text: string) =>
  p.evaluate((t) => (window as unknown as { __watch: (t: string) => void }).__watch(t), text);
const seen = (p: Page) =>
  p.evaluate(() => (window as unknown as { __seen: Promise<{ dom: number; painted: number }> }).__seen);

describe("window delivery", () => {
  test("A's Enter to the painted cards of B1 and B50, 20 sends, with keys typed meanwhile", async () => {
    figures.note("load average (1 minute) at the start", load_average(), "");
    await ready();

    const field = composer_field(a.page);
    await field.click();
    await a.page.keyboard.type(text_of(0));
    const sendTrips: number[] = [];
    const aCards: number[] = [];
    const receivers = [
      { who: "B1", person: b1, cards: [] as number[] },
      { who: "B50", person: b50, cards: [] as number[] },
    ];
    const steps: Times[] = [];
    let whole = 0;
    let lostFocus = 0;
    const calls = (p: Page) => p.evaluate(() => window.__probe!.calls.length);
    for (let i = 0; i < kWarmSends + kSends; i++) {
      const text = text_of(i);
      const next = text_of(i + 1);
      await watch(a.page, text);
      for (const r of receivers) await watch(r.person.page, text);
      const aFrom = await calls(a.page);
      const froms = await Promise.all(receivers.map((r) => calls(r.person.page)));
      await a.page.keyboard.press("Enter");
      // the next message, key by key, while this one is on its way
      await a.page.keyboard.type(next, { delay: kKeyDelay });
      const [onA, ...ons] = await Promise.all([seen(a.page), ...receivers.map((r) => seen(r.person.page))]);
      // the send has answered before the field is read
      await a.page.waitForFunction(
        (from) => {
          const send = window.__probe!.calls.slice(from).find((c) => c.cmd === "send_with_attachments");
          return send !== undefined && send.answered !== null;
        },
        aFrom,
        { timeout: 30_000 },
      );
      const got = await field.inputValue();
      const focused = await field.evaluate((f) => document.activeElement === f);
      if (got === next) whole += i >= kWarmSends ? 1 : 0;
      else {
        // what was lost is typed again, so that the next send starts from the same field
        if (!focused) lostFocus += i >= kWarmSends ? 1 : 0;
        await field.click();
        await field.fill(next);
      }
      if (i < kWarmSends) continue;

      const [enterA, handledA] = await a.page.evaluate(() => {
        const w = window as unknown as { __enters: number[]; __handled: number[] };
        return [w.__enters.at(-1) ?? Number.NaN, w.__handled.at(-1) ?? Number.NaN];
      });
      const originA = await a.page.evaluate(() => performance.timeOrigin);
      const enterWall = originA + enterA;
      const pageA = await page_steps(a.page, aFrom, enterA, "a");
      const trip = pageA["page: send call answered"] - pageA["page: send call sent"];
      sendTrips.push(trip);
      aCards.push(onA.painted - enterA);
      // the next Enter comes after the next message is typed, over a second later
      const end = enterWall + 1000;
      const step: Times = {
        "A page: Enter reaches the page's handlers": handledA - enterA,
        ...Object.fromEntries(Object.entries(pageA).map(([k, v]) => [`A ${k}`, v])),
        "A page: card in the DOM": onA.dom - enterA,
        "A page: card painted": onA.painted - enterA,
        ...host_steps(marks_of(a.host), "A host", enterWall, end),
      };
      for (const [n, r] of receivers.entries()) {
        // the receiver's clock, from the same wall-clock Enter
        const enter = enterWall - (await r.person.page.evaluate(() => performance.timeOrigin));
        const pageR = await page_steps(r.person.page, froms[n], enter, "b");
        r.cards.push(ons[n].painted - enter);
        Object.assign(step, {
          ...Object.fromEntries(Object.entries(pageR).map(([k, v]) => [`${r.who} ${k}`, v])),
          [`${r.who} page: card in the DOM`]: ons[n].dom - enter,
          [`${r.who} page: card painted`]: ons[n].painted - enter,
          ...host_steps(marks_of(r.person.host), `${r.who} host`, enterWall, end),
        });
      }
      steps.push(step);
    }

    const trip = stats(sendTrips);
    figures.note("send command's own round trip (page), median", trip.median, "ms");
    figures.note("send command's own round trip (page), 95th percentile", trip.p95, "ms");
    const one = stats(receivers[0].cards);
    figures.figure(
      "B1's card painted after A's Enter (1 room), median of 20",
      one.median,
      "ms",
      tenths(2 * trip.median),
    );
    figures.note("B1's card painted after A's Enter, 95th percentile", one.p95, "ms");
    figures.note("B1's card painted, as a ratio to the send round trip (median)", one.median / trip.median, "x");
    const fifty = stats(receivers[1].cards);
    figures.figure(
      `B50's card painted after A's Enter (${kOwnRooms + 1} rooms), median of 20`,
      fifty.median,
      "ms",
      tenths(1.25 * one.median),
    );
    figures.note("B50's card painted after A's Enter, 95th percentile", fifty.p95, "ms");
    figures.note("B50's card painted, as a ratio to B1's (median)", fifty.median / one.median, "x");
    const as = stats(aCards);
    figures.figure("A's own card painted after the Enter, median of 20", as.median, "ms", tenths(1.25 * trip.median));
    figures.note("A's own card painted after the Enter, 95th percentile", as.p95, "ms");
    figures.note("A's own card painted, as a ratio to the send round trip (median)", as.median / trip.median, "x");
    figures.figure(`keys typed during the sends landed whole and in order, of ${kSends}`, kSends - whole, "missed", 0);
    figures.note("sends after which the composer had lost the focus", lostFocus, "sends");

    // every step of the path, median and 95th percentile from the Enter, in the order met
    const names = new Map<string, number[]>();
    for (const s of steps) for (const [k, v] of Object.entries(s)) names.set(k, [...(names.get(k) ?? []), v]);
    const ordered = [...names.entries()]
      .filter(([k]) => !k.endsWith("calls made"))
      .map(([k, v]) => ({ k, v, s: stats(v) }))
      .sort((x, y) => x.s.median - y.s.median);
    for (const { k, v, s } of ordered)
      figures.note(`  ${k} (${v.length}) median, p95 ${s.p95.toFixed(1)}`.slice(0, 66), s.median, "ms");
    for (const [k, v] of names) if (k.endsWith("calls made")) figures.note(`  ${k}, median`, stats(v).median, "calls");
  }, 600_000);

  test("a second message a short gap after the first's answer, to the painted cards of B1 and B50", async () => {
    figures.note("load average (1 minute) before the second messages", load_average(), "");
    await ready();
    const room = await room_named(a.page, "Beds");
    // X, then Y `gap` ms after X's answer, both through A's bridge; gives the
    // wall-clock time Y's send call was made.
    const send_pair = (x: string, y: string, gap: number) =>
      a.page.evaluate(
        async ([room, x, y, gap]) => {
          const bridge = (
            window as unknown as {
              __nolvane_bridge: { invoke: (cmd: string, args: Record<string, unknown>) => Promise<unknown> };
            }
          ).__nolvane_bridge;
          await bridge.invoke("send_with_attachments", { room, text: x, mentions: [], files: [] });
          await new Promise((resolve) => setTimeout(resolve, gap as number));
          const sent = performance.timeOrigin + performance.now();
          await bridge.invoke("send_with_attachments", { room, text: y, mentions: [], files: [] });
          return sent;
        },
        [room, x, y, gap] as const,
      );
    const receivers = [
      { who: "B1", person: b1 },
      { who: "B50", person: b50 },
    ];
    for (const gap of kGaps) {
      const cards: number[][] = receivers.map(() => []);
      for (let round = 0; round < kGapRounds; round++) {
        const x = `gap ${gap} round ${round}: the first of two`;
        const y = `gap ${gap} round ${round}: the second, soon after`;
        for (const r of receivers) await watch(r.person.page, y);
        const sent = await send_pair(x, y, gap);
        const painted = await Promise.all(receivers.map((r) => seen(r.person.page)));
        for (const [n, r] of receivers.entries()) {
          const origin = await r.person.page.evaluate(() => performance.timeOrigin);
          cards[n].push(origin + painted[n].painted - sent);
        }
        // the receivers' passes end before the next pair
        await new Promise((resolve) => setTimeout(resolve, 1500));
      }
      const [one, fifty] = cards.map((c) => stats(c));
      const name = (who: string) => `${who}'s card of Y, ${gap} ms after X's answer, median of ${kGapRounds}`;
      figures.note(name("B1"), one.median, "ms");
      if (gap === kGaps[0]) figures.figure(name("B50"), fifty.median, "ms", tenths(1.5 * one.median));
      else figures.note(name("B50"), fifty.median, "ms");
      figures.note(`  B50's card of Y at ${gap} ms, the slowest of ${kGapRounds}`, Math.max(...cards[1]), "ms");
      figures.note(`  B50's card of Y at ${gap} ms, as a ratio to B1's (median)`, fifty.median / one.median, "x");
    }
  }, 600_000);
  test("a stream into Beds, one message every 50 ms for 10 s, to B1 and B50", async () => {
    figures.note("load average (1 minute) before the stream", load_average(), "");
    await ready();
    const room = await room_named(a.page, "Beds");
    const count = kStreamFor / kStreamGap;
    const text = (i: number) => `stream ${i} of ${count}: one more line of a busy room`;
    const receivers = [
      { who: "B1", person: b1 },
      { who: "B50", person: b50 },
    ];
    for (const r of receivers) await watch(r.person.page, text(count - 1));
    const pid = (host: Host) => {
      if (host.pid === undefined) throw new Error("a host has no process id");
      return host.pid;
    };
    const cpuBefore = receivers.map((r) => cpu_ms(pid(r.person.host)));
    const start = Date.now();
    // Each send at its time, whether or not the one before has answered;
    // gives the wall-clock time the last send call was made.
    const lastSent = await a.page.evaluate(
      async ([room, count, gap]) => {
        const bridge = (
          window as unknown as {
            __nolvane_bridge: { invoke: (cmd: string, args: Record<string, unknown>) => Promise<unknown> };
          }
        ).__nolvane_bridge;
        const begun = performance.now();
        const sends: Promise<unknown>[] = [];
        let sent = 0;
        for (let i = 0; i < (count as number); i++) {
          const wait = begun + i * (gap as number) - performance.now();
          if (wait > 0) await new Promise((resolve) => setTimeout(resolve, wait));
          sent = performance.timeOrigin + performance.now();
          const text = `stream ${i} of ${count}: one more line of a busy room`;
          sends.push(bridge.invoke("send_with_attachments", { room, text, mentions: [], files: [] }));
        }
        await Promise.all(sends);
        return sent;
      },
      [room, count, kStreamGap] as const,
    );
    const painted = await Promise.all(receivers.map((r) => seen(r.person.page)));
    // the receivers' passes for the last messages end
    await new Promise((resolve) => setTimeout(resolve, 1500));
    const end = Date.now();
    const cpu = receivers.map((r, n) => cpu_ms(pid(r.person.host)) - cpuBefore[n]);
    const requests = receivers.map((r) => {
      const answered = marks_of(r.person.host).filter(
        (m) => m.at >= start && m.at < end && m.step.startsWith("relay answered "),
      );
      const of = (op: string) => answered.filter((m) => m.step === `relay answered ${op}`).length;
      return { all: answered.length, read: of("read"), confirm: of("confirm") };
    });
    const delivered = await Promise.all(
      receivers.map(async (r, n) => {
        const origin = await r.person.page.evaluate(() => performance.timeOrigin);
        return origin + painted[n].painted - lastSent;
      }),
    );
    figures.note(`messages in the stream (${kStreamGap} ms apart)`, count, "sent");
    figures.note("B1's relay requests during the stream (1 room)", requests[0].all, "requests");
    figures.figure(
      `B50's relay requests during the stream (${kOwnRooms + 1} rooms)`,
      requests[1].all,
      "requests",
      Math.floor(1.5 * requests[0].all),
    );
    for (const [n, r] of receivers.entries()) {
      figures.note(`  ${r.who}'s reads during the stream`, requests[n].read, "requests");
      figures.note(`  ${r.who}'s confirms during the stream`, requests[n].confirm, "requests");
    }
    figures.note("B1's host CPU during the stream", cpu[0], "ms");
    figures.figure("B50's host CPU during the stream", cpu[1], "ms", tenths(1.5 * cpu[0]));
    figures.note("B1's card of the stream's last message after its send", delivered[0], "ms");
    figures.figure(
      "B50's card of the stream's last message after its send",
      delivered[1],
      "ms",
      tenths(1.5 * delivered[0]),
    );
  }, 600_000);
});
