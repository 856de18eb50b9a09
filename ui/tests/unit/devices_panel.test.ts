import { cleanup, fireEvent, render, screen, waitFor, within } from "@testing-library/svelte";
import { describe, expect, it } from "vitest";

import { backup_line } from "../../src/account";
import MainWindow from "../../src/MainWindow.svelte";
import type { BackupStatus, DeviceView } from "../../src/rows";
import { FakeApi, fails, type Handler } from "./fake_api";

const kHere: DeviceView = { id: "d1", name: "Ann's laptop", current: true, agentKey: false };
const kOther: DeviceView = { id: "d2", name: "Ann's desktop", nickname: "ann.204", current: false, agentKey: false };
const kAgent: DeviceView = { id: "d3", name: "Helper", nickname: "helper.9", current: false, agentKey: true };
const kStatus: BackupStatus = {
  on: true,
  place: "Dropbox · Personal",
  lastAt: null,
  bytes: 0,
  dropboxFolders: [],
  sameDisk: false,
  warning: false,
};

function handlers(over: Record<string, Handler> = {}): Record<string, Handler> {
  return {
    rooms: () => [],
    set_room_in_view: () => null,
    devices: () => [kHere, kOther, kAgent],
    backup_status: () => kStatus,
    ...over,
  };
}

async function open(fake: FakeApi): Promise<HTMLElement> {
  await fireEvent.click(screen.getByRole("button", { name: "Devices" }));
  await waitFor(() => expect(fake.names()).toContain("backup_status"));
  return screen.getByRole("complementary", { name: "Devices" });
}

async function start(over: Record<string, Handler> = {}) {
  const fake = new FakeApi(handlers(over));
  render(MainWindow, { api: fake.api, error: "", connection: "" });
  await waitFor(() => expect(fake.names()).toContain("rooms"));
  const panel = await open(fake);
  return { fake, panel };
}

function header(panel: HTMLElement): HTMLButtonElement {
  return panel.querySelector(".mhead button") as HTMLButtonElement;
}

describe("DevicesPanel", () => {
  it("lists devices after devices then backup_status, with Remove only for other computers", async () => {
    const { fake, panel } = await start();
    const names = fake.names();
    expect(names.indexOf("devices")).toBeLessThan(names.indexOf("backup_status"));
    const here = within(panel).getByLabelText(kHere.name);
    expect(here.textContent).toContain("this computer");
    expect(within(here).getByText(backup_line(kStatus))).toBeTruthy();
    expect(within(here).queryByText("Remove")).toBeNull();
    expect(within(within(panel).getByLabelText(kAgent.name)).queryByText("Remove")).toBeNull();
    expect(within(panel).getByLabelText(kAgent.name).textContent).toContain("· agent");
    expect(within(within(panel).getByLabelText(kOther.name)).getByText("Remove")).toBeTruthy();
    expect(within(panel).queryByText("No devices yet.")).toBeNull();
  });

  it("says No devices yet. for an empty list, and shows a failed list's text", async () => {
    const { panel } = await start({ devices: () => [] });
    expect(within(panel).getByText("No devices yet.")).toBeTruthy();
    cleanup();
    const second = await start({ devices: fails("the relay is not reachable") });
    expect(within(second.panel).getByRole("alert").textContent).toBe("the relay is not reachable");
  });

  it("follows the linking: code, candidate, approval, with Cancel in the header only while waiting", async () => {
    const { fake, panel } = await start({
      link_show_code: () => "123456",
      link_wait: () => null,
      link_approve: () => null,
    });
    expect(header(panel).textContent).toBe("Close");
    await fireEvent.click(within(panel).getByText("Show a six-digit code"));
    await waitFor(() => expect(within(panel).getByLabelText("Link code").textContent).toBe("123456"));
    expect(fake.names().slice(-2)).toEqual(["link_show_code", "link_wait"]);
    expect(header(panel).textContent).toBe("Cancel");
    fake.emit("link", { candidate: { name: "Ann's tablet" }, error: "ignored", cancelled: true });
    await waitFor(() => expect(within(panel).getByText("Ann's tablet")).toBeTruthy());
    expect(header(panel).textContent).toBe("Close");
    fake.on("devices", () => [kHere, kOther, kAgent, { ...kOther, id: "d4", name: "Ann's tablet" }]);
    await fireEvent.click(within(panel).getByText("Approve"));
    await waitFor(() => expect(within(panel).getByText("Linked")).toBeTruthy());
    expect(within(panel).getByLabelText("Ann's tablet")).toBeTruthy();
    await fireEvent.click(within(panel).getByText("Link another device"));
    expect(within(panel).getByText("Show a six-digit code")).toBeTruthy();
  });

  it("returns to idle with the text of a failed approval, decline or wait, and on cancelled", async () => {
    const rows: { what: string; act: (fake: FakeApi, panel: HTMLElement) => Promise<void>; text: string }[] = [
      {
        what: "approval",
        act: async (_, panel) => void (await fireEvent.click(within(panel).getByText("Approve"))),
        text: "the new device went away",
      },
      {
        what: "decline",
        act: async (_, panel) => void (await fireEvent.click(within(panel).getByText("Decline"))),
        text: "no device is waiting",
      },
      {
        what: "wait",
        act: async (fake) => fake.emit("link", { error: "the code was wrong or already used", cancelled: false }),
        text: "the code was wrong or already used",
      },
      { what: "cancelled", act: async (fake) => fake.emit("link", { cancelled: true }), text: "" },
    ];
    for (const row of rows) {
      const { fake, panel } = await start({
        link_show_code: () => "654321",
        link_wait: () => null,
        link_approve: fails(row.text),
        link_decline: fails(row.text),
      });
      await fireEvent.click(within(panel).getByText("Show a six-digit code"));
      await waitFor(() => expect(fake.names()).toContain("link_wait"));
      if (row.what !== "wait" && row.what !== "cancelled") {
        fake.emit("link", { candidate: { name: "Tab" }, cancelled: false });
        await waitFor(() => expect(within(panel).getByText("Approve")).toBeTruthy());
      }
      await row.act(fake, panel);
      await waitFor(() => expect(within(panel).getByText("Show a six-digit code")).toBeTruthy());
      if (row.text) expect(within(panel).getByRole("alert").textContent).toBe(row.text);
      else expect(within(panel).queryByRole("alert")).toBeNull();
      cleanup();
    }
  });

  it("keeps a candidate that came while the panel was hidden for the next opening", async () => {
    const { fake, panel } = await start({ link_show_code: () => "111222", link_wait: () => null });
    await fireEvent.click(within(panel).getByText("Show a six-digit code"));
    await waitFor(() => expect(fake.names()).toContain("link_wait"));
    fake.emit("link", { candidate: { name: "Ann's tablet" }, cancelled: false });
    await waitFor(() => expect(header(panel).textContent).toBe("Close"));
    await fireEvent.click(header(panel));
    expect(screen.queryByRole("complementary", { name: "Devices" })).toBeNull();
    const again = await open(fake);
    expect(within(again).getByText("Ann's tablet")).toBeTruthy();
    expect(within(again).getByText("Approve")).toBeTruthy();
    expect(fake.called("link_show_code")).toHaveLength(1);
  });

  it("keeps the removal dialog open with a failure's text; Cancel clears it; a removal reloads the list", async () => {
    const { fake, panel } = await start({ remove_device: fails("the relay refused: not your device") });
    await fireEvent.click(within(within(panel).getByLabelText(kOther.name)).getByText("Remove"));
    const dialog = screen.getByRole("dialog", { name: "Remove device" });
    expect(dialog.textContent).toContain(`Remove ${kOther.name}? It is signed out at once`);
    await fireEvent.click(within(dialog).getByRole("button", { name: "Remove" }));
    await waitFor(() =>
      expect(within(dialog).getByRole("alert").textContent).toBe("the relay refused: not your device"),
    );
    expect(fake.called("remove_device")[0].args).toEqual([kOther.id]);
    await fireEvent.click(within(dialog).getByText("Cancel"));
    expect(screen.queryByRole("dialog", { name: "Remove device" })).toBeNull();
    fake.on("remove_device", () => 1).on("devices", () => [kHere, kAgent]);
    await fireEvent.click(within(within(panel).getByLabelText(kOther.name)).getByText("Remove"));
    expect(within(screen.getByRole("dialog")).queryByRole("alert")).toBeNull();
    await fireEvent.click(within(screen.getByRole("dialog")).getByRole("button", { name: "Remove" }));
    await waitFor(() => expect(within(panel).queryByLabelText(kOther.name)).toBeNull());
    expect(screen.queryByRole("dialog")).toBeNull();
  });

  it("reads the only-here warning again after an approval and after a removal", async () => {
    const kAlone = /nolvane is only on this device and nothing is backed up/;
    const alone = () => ({ ...kStatus, on: false, warning: true });
    const rows: { what: string; act: (fake: FakeApi, panel: HTMLElement) => Promise<void>; warning: boolean }[] = [
      {
        what: "an approval: a second computer",
        act: async (fake, panel) => {
          await fireEvent.click(within(panel).getByText("Show a six-digit code"));
          await waitFor(() => expect(fake.names()).toContain("link_wait"));
          fake.emit("link", { candidate: { name: "Tab", device: "tab-0a0b0c" }, cancelled: false });
          await fireEvent.click(await within(panel).findByText("Approve"));
          await waitFor(() => expect(within(panel).getByText("Linked")).toBeTruthy());
        },
        warning: false,
      },
      {
        what: "a removal: alone again",
        act: async (_, panel) => {
          await fireEvent.click(within(within(panel).getByLabelText(kOther.name)).getByText("Remove"));
          await fireEvent.click(within(screen.getByRole("dialog")).getByRole("button", { name: "Remove" }));
          await waitFor(() => expect(within(panel).queryByLabelText(kOther.name)).toBeNull());
        },
        warning: true,
      },
    ];
    for (const row of rows) {
      // each row starts from the other warning and the back end changes its answer
      const { fake, panel } = await start({
        backup_status: row.warning ? () => kStatus : alone,
        link_show_code: () => "123456",
        link_wait: () => null,
        link_approve: () => null,
        remove_device: () => 1,
      });
      expect(within(panel).queryByText(kAlone) !== null, row.what).toBe(!row.warning);
      fake.on("backup_status", row.warning ? alone : () => kStatus);
      if (row.warning) fake.on("devices", () => [kHere, kAgent]);
      const before = fake.called("backup_status").length;
      await row.act(fake, panel);
      await waitFor(() => expect(fake.called("backup_status").length, row.what).toBe(before + 1));
      await waitFor(() => expect(within(panel).queryByText(kAlone) !== null, row.what).toBe(row.warning));
      cleanup();
    }
  });

  it("names the new device by its device part when a computer of the list has its name", async () => {
    const rows: { name: string; shown: string }[] = [
      { name: "Ann's desktop", shown: "Ann's desktop (desktop-0a0b0c)" },
      // an agent of that name is no computer
      { name: "Helper", shown: "Helper" },
      { name: "Ann's tablet", shown: "Ann's tablet" },
    ];
    for (const row of rows) {
      const { fake, panel } = await start({ link_show_code: () => "123456", link_wait: () => null });
      await fireEvent.click(within(panel).getByText("Show a six-digit code"));
      await waitFor(() => expect(fake.names()).toContain("link_wait"));
      fake.emit("link", { candidate: { name: row.name, device: "desktop-0a0b0c" }, cancelled: false });
      const label = await within(panel).findByText(row.shown);
      expect(label.tagName, row.name).toBe("B");
      cleanup();
    }
  });

  it("shows the only-here warning when the backup status says so", async () => {
    const { panel } = await start({ backup_status: () => ({ ...kStatus, on: false, warning: true }) });
    expect(within(panel).getByText(/nolvane is only on this device and nothing is backed up/)).toBeTruthy();
    expect(within(within(panel).getByLabelText(kHere.name)).getByText("Backup is off")).toBeTruthy();
  });
});
