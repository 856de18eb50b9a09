/// <reference types="node" />
// Not a check of its own: gui_smoke runs it with NOLVANE_SEED_PROFILE naming
// the real window's profile, so that the window opens on a person who has
// signed up and made Garden (its screenshot is for people to look at).
// Without the variable it is skipped.
import { readFileSync } from "node:fs";
import { join } from "node:path";

import { afterAll, describe, it } from "vitest";

import { Host, launch_browser, open_page } from "./fixture";
import { close_person, create_room, type Person, post, sign_in, sign_up } from "./steps";

const profile = process.env.NOLVANE_SEED_PROFILE ?? "";
let person: Person | undefined;
let close_browser = async () => {};

afterAll(async () => {
  await close_person(person);
  await close_browser();
});

describe.skipIf(profile === "")("a profile for the real window", () => {
  it("signs Ann up, makes Garden and writes there", async () => {
    const { server } = JSON.parse(readFileSync(join(profile, "app.json"), "utf8")) as { server: string };
    const browser = await launch_browser();
    close_browser = () => browser.close();
    const host = await Host.start({ address: server }, profile);
    person = { host, page: await open_page(browser, host) };
    await sign_in(person, "ann@example.com");
    await sign_up(person, "Ann Bird", "bird");
    await create_room(person.page, "Garden");
    await post(person.page, "Welcome to Garden: seeds on Saturday");
  });
});
