/// <reference types="node" />
// The agent screens' costs in Debian's chromium, through a Release test host
// on a small seeded store, with the agent rows answered in the page (the
// seeded store holds no agents or drafts). Part of "window":
//   50 draft cards of 2 KiB each, from the `changed` event to the painted
//     drafts group (target 100 ms); anchor: 50 timeline cards of the same
//     texts, and the ratio
//   the members panel with 30 agents, from the click to the painted last row
//     (50 ms); anchor: the panel with 30 people
//   ten request lines polling for 15 s: changes made in the timeline
//     (target 0); anchor: the same 15 s without lines
// Every figure is printed with whether its target held; a missed target
// does not fail the run.
import { execFileSync } from "node:child_process";

import type { Browser, Page } from "playwright-core";
import { afterAll, beforeAll, describe, test } from "vitest";

import { install_bridge_shim } from "../../tests/e2e/bridge-shim";
import { Host, launch_browser } from "../../tests/e2e/fixture";
import { Figures, median } from "./figures";
import { install_probe } from "./probe";

const kNoRelay = { address: "http://127.0.0.1:9" };
const kText = `${"The beds by the wall want water before noon, and the beans along the fence. ".repeat(27)}`.slice(0, 2048);

const figures = new Figures(58, 2);

let browser: Browser;
let host: Host;
let page: Page;
let room = "";

function agent(i: number, owner = false) {
  return {
    id: `a${String(i).padStart(11, "0")}`,
    name: `Agent ${i}`,
    owner,
    canRemove: owner,
    warnings: [{ code: "no folder", reason: "the agent has no folder to read" }],
    canAnswerNow: true,
    providers: "Claude API",
    missingKeys: false,
  };
}

function person(i: number) {
  return {
    name: `Person ${i}`,
    handle: `person.${100 + i}`,
    devices: 1,
    role: "member",
    me: i === 0,
    canMakeAdmin: false,
    canUnmakeAdmin: false,
    canPassOwnership: false,
    canRemove: false,
    agentsOff: false,
  };
}

function draft(i: number) {
  return {
    id: `d${i}`,
    agent: "a00000000000",
    agentName: "Helper",
    room,
    roomName: "Room 0",
    text: kText,
    files: [],
    warnings: [],
    replyTo: null,
    model: "claude-sonnet",
    computer: "desk",
    why: "review",
    at: 1_700_000_000_000 + i,
    agentInRoom: true,
  };
}

function message(i: number) {
  return {
    kind: "message",
    id: `bench${i}`,
    author: "Person 1",
    at: 1_700_000_000_000 + i,
    text: kText,
    mentions: [],
    files: [],
    mine: false,
  };
}

// From a `changed` event to the paint where `count` elements match `selector`.
async function changed_until(selector: string, count: number): Promise<number> {
  return page.evaluate(
    async ([selector, count]) => {
      const probe = window.__probe!;
      const start = performance.now();
      probe.emit("changed", null);
      await probe.until(() => document.querySelectorAll(selector).length === count, 60_000);
      return (await probe.after_paint()) - start;
    },
    [selector, count] as const,
  );
}

// From a `changed` event until the reload's `cmd` has been answered and painted.
async function changed_through(cmd: string): Promise<void> {
  await page.evaluate(async (cmd) => {
    const probe = window.__probe!;
    const before = probe.calls.length;
    probe.emit("changed", null);
    await probe.until(() => probe.calls.slice(before).some((c) => c.cmd === cmd && c.answered !== null), 60_000);
    await probe.after_paint();
  }, cmd);
}

async function set_fake(answers: Record<string, unknown>): Promise<void> {
  await page.evaluate((answers) => {
    window.__probe!.fake = answers;
  }, answers);
}

beforeAll(async () => {
  host = await Host.start(kNoRelay, (folder) => {
    const tool = process.env.NOLVANE_SEED_STORE_BIN;
    if (!tool) throw new Error("NOLVANE_SEED_STORE_BIN must name nolvane-seed-store");
    execFileSync(tool, ["--data", folder, "fill", "--rooms", "2", "--messages", "40", "--big", "20"], { stdio: "inherit" });
  });
  browser = await launch_browser();
  page = await browser.newPage({ viewport: { width: 1200, height: 800 } });
  await page.addInitScript(install_probe);
  await page.addInitScript(install_bridge_shim, host.token);
  await page.goto(host.page_address);
  await page.getByRole("log", { name: "Messages" }).locator("article.msg").first().waitFor({ timeout: 120_000 });
  room = await page.evaluate(() => window.__probe!.calls.find((c) => c.cmd === "messages")!.args.room as string);
}, 600_000);

afterAll(async () => {
  figures.print();
  await browser?.close();
  await host?.stop();
});

describe("window agents", () => {
  test("50 draft cards against 50 message cards", async () => {
    const drafts: number[] = [];
    const cards: number[] = [];
    for (let i = 0; i < 5; i++) {
      await set_fake({ drafts: Array.from({ length: 50 }, (_, n) => draft(n)) });
      drafts.push(await changed_until('[aria-label="Drafts waiting for you"] article', 50));
      await set_fake({ drafts: [] });
      await changed_until('[aria-label="Drafts waiting for you"] article', 0);
      await set_fake({ messages: Array.from({ length: 50 }, (_, n) => message(n)) });
      cards.push(await changed_until('[role="log"] article.msg', 50));
      await set_fake({});
      await changed_until('[aria-label="Drafts waiting for you"] article', 0);
    }
    figures.figure("50 draft cards of 2 KiB: changed to painted, median of 5", median(drafts), "ms", 100);
    figures.note("anchor: 50 message cards of the same texts, median of 5", median(cards), "ms");
    figures.note("draft cards over message cards", median(drafts) / median(cards), "ratio");
  }, 600_000);

  test("the members panel with 30 agents against 30 people", async () => {
    const open = async (rowsShown: number): Promise<number> =>
      page.evaluate(async (rowsShown) => {
        const probe = window.__probe!;
        const button = [...document.querySelectorAll<HTMLButtonElement>(".roomactions button")].find(
          (b) => b.textContent?.trim() === "Members",
        )!;
        const start = performance.now();
        button.click();
        await probe.until(() => document.querySelectorAll('[aria-label="Members"] .mrow').length === rowsShown, 60_000);
        const painted = await probe.after_paint();
        [...document.querySelectorAll<HTMLButtonElement>('[aria-label="Members"] button')]
          .find((b) => b.textContent?.trim() === "Close")!
          .click();
        return painted - start;
      }, rowsShown);
    const agents: number[] = [];
    const people: number[] = [];
    for (let i = 0; i < 5; i++) {
      await set_fake({ members: [person(0)], room_agents: Array.from({ length: 30 }, (_, n) => agent(n)), agents: [] });
      agents.push(await open(31));
      await set_fake({ members: Array.from({ length: 30 }, (_, n) => person(n)), room_agents: [], agents: [] });
      people.push(await open(30));
    }
    await set_fake({});
    figures.figure("members panel with 30 agents: click to painted, median of 5", median(agents), "ms", 50);
    figures.note("anchor: the panel with 30 people, median of 5", median(people), "ms");
  }, 600_000);

  test("ten request lines polling for 15 s", async () => {
    const watch = () =>
      page.evaluate(async () => {
        const log = document.querySelector('[role="log"]')!;
        let changes = 0;
        const observer = new MutationObserver((records) => (changes += records.length));
        observer.observe(log, { subtree: true, childList: true, characterData: true, attributes: true });
        await new Promise((resolve) => setTimeout(resolve, 15_000));
        observer.disconnect();
        return changes;
      });
    await changed_through("room_agents");
    const quiet = await watch();
    await set_fake({
      room_agents: [agent(0, true)],
      request_answer: "r",
      answer_request_status: { state: "waiting", words: "asking Agent 0…", request: "r" },
    });
    await changed_through("room_agents");
    // ten requests of one fixed id would be one line; each click asks anew
    for (let i = 0; i < 10; i++) {
      await set_fake({
        room_agents: [agent(0, true)],
        request_answer: `r${i}`,
        answer_request_status: { state: "waiting", words: "asking Agent 0…", request: `r${i}` },
      });
      // the buttons show on hover only; the click goes to the element itself
      await page.evaluate(() => document.querySelector<HTMLButtonElement>(".replies button")!.click());
      await page.locator(".requestline").nth(i).waitFor();
    }
    const polls = () => page.evaluate(() => window.__probe!.calls.filter((c) => c.cmd === "answer_request_status").length);
    const before = await polls();
    const polling = await watch();
    figures.note("answer_request_status calls in those 15 s", (await polls()) - before, "calls");
    figures.note("anchor: timeline changes in 15 s without request lines", quiet, "changes");
    figures.figure("timeline changes in 15 s with ten lines polling", polling, "changes", 0);
    await set_fake({});
  }, 600_000);
});
