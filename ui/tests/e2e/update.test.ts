/// <reference types="node" />
// Installing an update for real: a copy of the test host (built with the
// tests' update key) in a scratch folder asks the relay, which offers 9.9.9,
// downloads a small signed shell script from a static server on loopback,
// puts it in its own place and restarts into it with its own arguments.
import { execFileSync } from "node:child_process";
import { chmodSync, copyFileSync, existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { createServer, type Server } from "node:http";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { fileURLToPath } from "node:url";

import type { Browser, Page } from "playwright-core";
import { afterAll, beforeAll, expect, it } from "vitest";

import { Host, launch_browser, open_page, Relay } from "./fixture";
import { poll } from "./steps";

const keys = fileURLToPath(new URL("../../../tests/fixtures/update_key", import.meta.url));
// Writes its arguments, each followed by "|", to "marker" beside itself.
const script = '#!/bin/sh\nprintf \'%s|\' "$@" > "$(dirname "$0")/marker"\n';

let folder: string;
let server: Server;
let relay: Relay;
let browser: Browser;
let host: Host | undefined;
let page: Page | undefined;

beforeAll(async () => {
  folder = mkdtempSync(join(tmpdir(), "nolvane-e2e-update-"));
  const update = join(folder, "update");
  writeFileSync(update, script);
  // The tool's default signature, prehashed ("ED"), with the tests' key; its trusted comment names the
  // release and this build's target, as the program requires.
  const arch = ({ x64: "x86_64", arm64: "aarch64", arm: "arm" } as Record<string, string>)[process.arch] ?? "x86";
  const comment = `nolvane 9.9.9 linux ${arch}`;
  execFileSync("minisign", ["-S", "-s", join(keys, "test.key"), "-m", update, "-t", comment], { stdio: "ignore" });
  const signature = readFileSync(`${update}.minisig`).toString("base64");
  server = createServer((request, response) => {
    if (request.url !== "/nolvane") {
      response.writeHead(404).end();
      return;
    }
    response.writeHead(200, { "content-type": "application/octet-stream" }).end(readFileSync(update));
  });
  await new Promise<void>((done) => server.listen(0, "127.0.0.1", done));
  const port = (server.address() as { port: number }).port;
  const release = join(folder, "release.json");
  writeFileSync(
    release,
    JSON.stringify({ version: "9.9.9", url: `http://127.0.0.1:${port}/nolvane`, signature }),
  );
  relay = await Relay.start(undefined, ["--update-answer", release]);
  browser = await launch_browser();
});

afterAll(async () => {
  await page?.close();
  await host?.stop();
  await browser?.close();
  await relay?.stop();
  server?.close();
  rmSync(folder, { recursive: true, force: true });
});

it("a copy of the test host installs the signed update and restarts into it with its arguments", async () => {
  const program = join(folder, "bin", "nolvane");
  mkdirSync(join(folder, "bin"));
  copyFileSync(process.env.NOLVANE_TEST_HOST_BIN!, program);
  chmodSync(program, 0o755);
  host = await Host.start(relay, undefined, program);
  page = await open_page(browser, host);
  const current = await page.evaluate(() => window.__nolvane_bridge!.invoke("check_update", {}));
  expect(current).toMatchObject({ available: "9.9.9" });
  // On success the call is never answered: the program is gone.
  void page.evaluate(() => window.__nolvane_bridge!.invoke("install_update", {}).catch(() => undefined));
  const marker = join(folder, "bin", "marker");
  await poll(
    async () => existsSync(marker),
    30_000,
    async () => `the update did not run:\n${host?.log}`,
  );
  expect(readFileSync(marker, "utf8")).toBe(`--data|${join(host.folder, "data")}|`);
  expect(readFileSync(program, "utf8")).toBe(script);
});
