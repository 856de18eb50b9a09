import { cleanup, fireEvent, render, screen, waitFor, within } from "@testing-library/svelte";
import { describe, expect, it } from "vitest";

import { BackupState } from "../../src/backup.svelte";

import MainWindow from "../../src/MainWindow.svelte";
import type { BackupStatus, RoomKeep, RoomSummary, StorageReport } from "../../src/rows";
import { FakeApi, fails, type Handler } from "./fake_api";
import { golden } from "./golden";
import { kOffStatus, kReport, open_settings, settings_handlers } from "./settings_fixture";

const kKey = "ABCD-EFGH-JKLM-NPQR-STUV-WXYZ-2345-6789";
const kTwoDropbox: BackupStatus = {
  ...kOffStatus,
  dropboxFolders: [
    { kind: "personal", name: "Dropbox · Personal" },
    { kind: "business", name: "Dropbox · Work" },
  ],
};
const kGarden: RoomKeep = {
  room: "r1",
  name: "Garden",
  private: false,
  text: 100,
  photos: 2048,
  files: 0,
  total: 2148,
};
const kPlan = {
  total: { count: 1, bytes: 2048 },
  rooms: [{ name: "Garden", private: false, photos: { count: 1, bytes: 2048 }, files: { count: 0, bytes: 0 }, total: { count: 1, bytes: 2048 } }],
};

function select(region: HTMLElement, label: string): HTMLSelectElement {
  return within(region).getByLabelText(label) as HTMLSelectElement;
}

describe("BackupSection", () => {
  it("shows a new key in eight boxes and holds the window until it is marked written down", async () => {
    const room: RoomSummary = { ...golden<RoomSummary>("RoomSummary"), id: "r1", name: "Garden" };
    let status = kTwoDropbox;
    const fake = new FakeApi(
      settings_handlers({
        rooms: () => [room],
        messages: () => [],
        pending_attachments: () => [],
        members: () => [],
        room_rights: () => golden("RoomRights"),
        backup_status: () => status,
        backup_turn_on: (kind) => {
          status = { ...kOffStatus, on: true, place: kind === "business" ? "Dropbox · Work" : "Dropbox · Personal" };
          return { key: kKey };
        },
        devices: () => [],
      }),
    );
    render(MainWindow, { api: fake.api, error: "", connection: "" });
    await waitFor(() => expect(fake.names()).toContain("members"));
    await fireEvent.click(screen.getByRole("button", { name: "Settings" }));
    await waitFor(() => expect(fake.names()).toContain("invites"));
    const backup = await screen.findByRole("region", { name: "Backup" });
    await fireEvent.click(await within(backup).findByText("Back up into your Dropbox · Work"));
    await waitFor(() => expect(backup.querySelectorAll(".keybox")).toHaveLength(8));
    expect(fake.called("backup_turn_on")[0].args).toEqual(["business"]);
    expect([...backup.querySelectorAll(".keybox")].map((b) => b.textContent)).toEqual(kKey.split("-"));
    const panel = screen.getByRole("complementary", { name: "Settings" });
    const close = within(panel).getByRole("button", { name: "Close" }) as HTMLButtonElement;
    expect(close.disabled).toBe(true);
    const calls = fake.calls.length;
    await fireEvent.click(screen.getByRole("button", { name: "Devices" }));
    await fireEvent.click(screen.getByRole("button", { name: "Members" }));
    expect(screen.getByRole("complementary", { name: "Settings" })).toBeTruthy();
    expect(fake.names().slice(calls)).toEqual([]);
    await fireEvent.click(within(backup).getByLabelText("I wrote it down"));
    expect(close.disabled).toBe(false);
    await fireEvent.click(close);
    expect(screen.queryByRole("complementary", { name: "Settings" })).toBeNull();
    await fireEvent.click(screen.getByRole("button", { name: "Settings" }));
    const again = await screen.findByRole("region", { name: "Backup" });
    await waitFor(() => expect(within(again).getByText(/^Backup: Dropbox · Work · written never yet · 0 B$/)).toBeTruthy());
    expect(again.querySelectorAll(".keybox")).toHaveLength(0);
  });

  it("offers one button per Dropbox folder, or says none was found", async () => {
    const rows: { status: BackupStatus; buttons: string[]; notes: string[] }[] = [
      {
        status: kTwoDropbox,
        buttons: ["Back up into your Dropbox · Personal", "Back up into your Dropbox · Work"],
        notes: ["You have two Dropbox accounts; pick the one to back up into."],
      },
      { status: kOffStatus, buttons: [], notes: ["No Dropbox folder was found, so choose a folder to back up into."] },
    ];
    for (const row of rows) {
      const { section } = await open_settings({ backup_status: () => row.status });
      const backup = section("Backup");
      await within(backup).findByText("Choose a folder…");
      expect(within(backup).queryAllByText(/^Back up into your/).map((b) => b.textContent)).toEqual(row.buttons);
      for (const note of row.notes) expect(within(backup).getByText(note)).toBeTruthy();
      cleanup();
    }
  });

  it("shows a closed folder dialog's text at the top of Settings, then a choice with its same-disk line", async () => {
    let pick: Handler = fails("no folder was chosen");
    const { panel, section } = await open_settings({ backup_pick_folder: (...a) => pick(...a) });
    const backup = section("Backup");
    await fireEvent.click(await within(backup).findByText("Choose a folder…"));
    await waitFor(() => expect(panel.querySelector(":scope > .note.bad")?.textContent).toBe("no folder was chosen"));
    expect(within(backup).queryByText(/^Chosen folder/)).toBeNull();
    pick = () => ({ folderName: "Backups", sameDisk: true });
    await fireEvent.click(within(backup).getByText("Choose a folder…"));
    await waitFor(() => expect(within(backup).getByText("Backups")).toBeTruthy());
    expect(within(backup).getByText(/same disk as nolvane/)).toBeTruthy();
    expect(panel.querySelector(":scope > .note.bad")).toBeNull();
    await fireEvent.click(within(backup).getByText("Cancel"));
    expect(within(backup).queryByText("Backups")).toBeNull();
  });

  it("keeps an earlier folder choice when the dialog is closed", async () => {
    const state = new BackupState(new FakeApi({ backup_pick_folder: fails("no folder was chosen") }).api);
    state.chosen = { folderName: "Backups", sameDisk: false };
    await state.pick_folder();
    expect([state.error, state.chosen?.folderName]).toEqual(["no folder was chosen", "Backups"]);
  });

  it("turns off and makes a new key only through their confirmations", async () => {
    const on: BackupStatus = { ...kOffStatus, on: true, place: "Dropbox · Personal", lastAt: null };
    const { fake, section } = await open_settings({
      backup_status: () => on,
      backup_new_recovery_key: () => ({ key: kKey, settingError: "the key could not be shared" }),
      back_up_now: () => null,
    });
    const backup = section("Backup");
    await fireEvent.click(await within(backup).findByText("Back up now"));
    await waitFor(() => expect(within(backup).getByText("Backup made")).toBeTruthy());
    await fireEvent.click(within(backup).getByText("Turn off"));
    expect(within(backup).getByText(/Turn the backup off\?/)).toBeTruthy();
    await fireEvent.click(within(backup).getAllByText("Cancel")[0]);
    expect(fake.called("backup_turn_off")).toHaveLength(0);
    await fireEvent.click(within(backup).getByText("Make a new recovery key"));
    await fireEvent.click(within(backup).getByText("Make a new key"));
    await waitFor(() => expect(backup.querySelectorAll(".keybox")).toHaveLength(8));
    expect(within(backup).getByRole("alert").textContent).toBe("the key could not be shared");
    expect(fake.called("backup_status").length).toBeGreaterThanOrEqual(3);
  });

  it("reloads the status on a changed event while Settings is open", async () => {
    const { fake } = await open_settings();
    const before = fake.called("backup_status").length;
    fake.emit("changed");
    await waitFor(() => expect(fake.called("backup_status").length).toBe(before + 1));
  });
});

describe("StorageSection", () => {
  const report: StorageReport = { ...kReport, freeBytes: null, rooms: [kGarden] };

  it("says Free space unknown. for a null free size, and shows the room's sizes", async () => {
    const { section } = await open_settings({ storage_report: () => report });
    const storage = section("Storage on this computer");
    expect(storage.textContent).toContain("Free space unknown.");
    const garden = within(storage).getByLabelText("Storage of Garden");
    expect(garden.textContent?.replace(/\s+/g, " ")).toContain("#Garden 2 KB");
    expect(garden.textContent?.replace(/\s+/g, " ")).toContain("text 100 B · photos 2 KB · files 0 B");
  });

  it("previews a second change of the same target with the first, and Cancel drops both", async () => {
    const { fake, section } = await open_settings({ storage_report: () => report, storage_plan: () => kPlan });
    const storage = section("Storage on this computer");
    await fireEvent.change(select(storage, "Keep photos on this device"), { target: { value: "0" } });
    await waitFor(() => expect(within(storage).getByRole("status").textContent).toContain("1 files (2 KB) would go — Garden: 1 (2 KB)."));
    await fireEvent.change(select(storage, "Keep other files on this device"), { target: { value: "7" } });
    await waitFor(() => expect(fake.called("storage_plan")).toHaveLength(2));
    expect(fake.called("storage_plan").map((c) => c.args)).toEqual([
      [null, "0", "forever"],
      [null, "0", "7"],
    ]);
    await fireEvent.click(within(within(storage).getByRole("status")).getByText("Cancel"));
    expect(within(storage).queryByRole("status")).toBeNull();
    expect(fake.called("apply_keep")).toHaveLength(0);
    await fireEvent.change(select(storage, "Keep other files on this device"), { target: { value: "30" } });
    await waitFor(() => expect(fake.called("storage_plan")).toHaveLength(3));
    expect(fake.called("storage_plan")[2].args).toEqual([null, "forever", "30"]);
  });

  it("keeps nothing before Keep these times; a failed try keeps the plan, a failed preview leaves none", async () => {
    let apply: Handler = fails("the store is busy");
    const { fake, section } = await open_settings({
      storage_report: () => report,
      storage_plan: () => kPlan,
      apply_keep: (...a) => apply(...a),
    });
    const storage = section("Storage on this computer");
    await fireEvent.click(within(storage).getByText("Keep times"));
    await fireEvent.change(select(storage, "Photos"), { target: { value: "0" } });
    await waitFor(() => expect(within(storage).getByRole("status")).toBeTruthy());
    expect(fake.called("storage_plan")[0].args).toEqual(["r1", "0", ""]);
    await fireEvent.click(within(storage).getByText("Keep these times"));
    await waitFor(() => expect(within(storage).getByRole("alert").textContent).toBe("the store is busy"));
    expect(within(storage).getByRole("status").textContent).toContain("would go");
    apply = () => ({ count: 1, bytes: 2048 });
    await fireEvent.click(within(storage).getByText("Keep these times"));
    await waitFor(() => expect(within(storage).getByText("Saved. 1 files (2 KB) went.")).toBeTruthy());
    expect(within(storage).queryByRole("status")).toBeNull();
    expect(fake.called("apply_keep")[1].args).toEqual(["r1", "0", ""]);
    fake.on("storage_plan", fails("no such room"));
    await fireEvent.change(select(storage, "Keep photos on this device"), { target: { value: "30" } });
    await waitFor(() => expect(within(storage).getByRole("alert").textContent).toBe("no such room"));
    expect(within(storage).queryByRole("status")).toBeNull();
  });

  it("reads the report again while the store is lent, and stops once Settings closes", async () => {
    const cases = [
      { refusal: "a backup is running; try again in a moment", again: true },
      { refusal: "busy; try again in a moment", again: true },
      { refusal: "the storage figures could not be read: disk I/O error", again: false },
    ];
    for (const { refusal, again } of cases) {
      let answer: Handler = fails(refusal);
      const { fake, panel, section } = await open_settings({ storage_report: (...a) => answer(...a) });
      const storage = section("Storage on this computer");
      expect(within(storage).getByRole("alert").textContent, refusal).toBe(refusal);
      if (again) {
        answer = () => report;
        await waitFor(() => expect(within(storage).getByLabelText("Storage of Garden")).toBeTruthy(), { timeout: 3000 });
        expect(within(storage).queryByRole("alert"), refusal).toBeNull();
        answer = fails(refusal);
        await fireEvent.click(within(panel).getByRole("button", { name: "Close" }));
        await fireEvent.click(screen.getByRole("button", { name: "Settings" }));
        await waitFor(() => expect(fake.called("storage_report").length).toBe(3));
        await fireEvent.click(within(screen.getByRole("complementary", { name: "Settings" })).getByRole("button", { name: "Close" }));
      }
      const calls = fake.called("storage_report").length;
      await new Promise((done) => setTimeout(done, 1500));
      expect(fake.called("storage_report").length, refusal).toBe(calls);
      cleanup();
    }
  });
});
