import { fireEvent, render, screen, waitFor, within } from "@testing-library/svelte";
import { describe, expect, it, vi } from "vitest";

import LinkScreen from "../../src/LinkScreen.svelte";
import type { RestorePlace, RestorePlaces } from "../../src/rows";
import RootApp from "../../src/RootApp.svelte";
import { FakeApi, fails, type Handler } from "./fake_api";
import { golden } from "./golden";

function show_link_screen(over: Record<string, Handler> = {}, props: { startOverPending?: boolean } = {}) {
  const fake = new FakeApi({ device_name: () => "desk-a1b2c3", ...over });
  const back = vi.fn();
  render(LinkScreen, { api: fake.api, message: "Link this computer", error: "", busy: false, onBackToLogin: back, ...props });
  return { fake, back };
}

describe("LinkScreen", () => {
  it("keeps six digits of what is typed and links only with all six", async () => {
    const { fake } = show_link_screen();
    expect(await screen.findByText("desk-a1b2c3")).toBeTruthy();
    const field = screen.getByLabelText("Six-digit code") as HTMLInputElement;
    const rows: { typed: string; shown: string }[] = [
      { typed: "12 34-56", shown: "123456" },
      { typed: "1234567", shown: "123456" },
      { typed: "12345", shown: "12345" },
    ];
    for (const row of rows) {
      await fireEvent.input(field, { target: { value: row.typed } });
      expect(field.value, row.typed).toBe(row.shown);
    }
    await fireEvent.keyDown(field, { key: "Enter" });
    expect((screen.getByText("Link") as HTMLButtonElement).disabled).toBe(true);
    expect(fake.called("link_device")).toHaveLength(0);
    await fireEvent.input(field, { target: { value: "123456" } });
    await fireEvent.keyDown(field, { key: "Enter" });
    // linking comes with its own tranche: its text shows in the link error
    expect(await screen.findByText("link_device is not built yet")).toBeTruthy();
    expect(fake.called("link_device")[0].args).toEqual(["123456"]);
    expect(field.value).toBe("123456");
  });

  it("goes back to the login through the root", async () => {
    const fake = new FakeApi({
      status: () => ({ stage: "link", server: "http://127.0.0.1:1", message: "This computer is not linked yet." }),
      device_name: () => "desk",
      back_to_login: () => {
        fake.on("status", () => ({ stage: "login", server: "http://127.0.0.1:1" }));
        return null;
      },
    });
    render(RootApp, { load: async () => fake.api });
    expect(await screen.findByText("This computer is not linked yet.")).toBeTruthy();
    await fireEvent.click(await screen.findByText("Log in with another account or again"));
    expect(await screen.findByText("Continue with Google")).toBeTruthy();
  });

  it("lists the backups to restore, with sizes and times, and sends the key as typed", async () => {
    const place: RestorePlace = {
      id: "dropbox",
      name: "Dropbox (Personal)",
      backups: [
        { deviceName: "desk", folderName: "f-desk", at: null, bytes: 1_500_000 },
        { deviceName: "laptop", folderName: "f-laptop", at: null, bytes: 999 },
      ],
    };
    const { fake } = show_link_screen({
      restore_list: () => ({ places: [place, { id: "empty", name: "Work", backups: [] }] }),
      restore_from_backup: fails("the recovery key does not fit"),
    });
    await fireEvent.click(screen.getByText("I have no other device: restore from a backup"));
    expect(await screen.findByText("written never yet · 1.5 MB")).toBeTruthy();
    expect(screen.getByText("written never yet · 999 B")).toBeTruthy();
    expect(screen.getByText("No backup in this folder.")).toBeTruthy();
    await fireEvent.click(screen.getByText("desk"));
    const key = screen.getByLabelText("desk · recovery key") as HTMLInputElement;
    await fireEvent.input(key, { target: { value: "   " } });
    expect((screen.getByText("Restore") as HTMLButtonElement).disabled).toBe(true);
    await fireEvent.input(key, { target: { value: " abcd-efgh " } });
    // a second backup keeps the typed key
    await fireEvent.click(screen.getByText("laptop"));
    expect((screen.getByLabelText("laptop · recovery key") as HTMLInputElement).value).toBe(" abcd-efgh ");
    await fireEvent.click(screen.getByText("Restore"));
    expect(await screen.findByText("the recovery key does not fit")).toBeTruthy();
    expect(fake.called("restore_from_backup")[0].args).toEqual([" abcd-efgh ", "dropbox", "f-laptop"]);
    // the stage's sentence, written before the restore, gives way to what failed and what is left
    expect(screen.queryByText("Link this computer")).toBeNull();
    expect(
      screen.getByText(
        "The restore did not work: the recovery key does not fit. Type the recovery key again, link this " +
          "computer with a code from one of your other devices, or start over without a backup.",
      ),
    ).toBeTruthy();
    // a new try shows the stage's sentence until it fails again
    fake.on("restore_from_backup", () => null);
    await fireEvent.click(screen.getByText("Restore"));
    expect(await screen.findByText("Link this computer")).toBeTruthy();
  });

  it("offers to try again a restore that waits for its folder to sync", async () => {
    const place: RestorePlace = {
      id: "dropbox",
      name: "Dropbox (Personal)",
      backups: [{ deviceName: "desk", folderName: "f-desk", at: null, bytes: 999 }],
    };
    const waiting = "the backup folder is still syncing; waiting for piece 1, pieces 3 to 4";
    const { fake } = show_link_screen({
      restore_list: () => ({ places: [place] }),
      restore_from_backup: fails(waiting),
    });
    await fireEvent.click(screen.getByText("I have no other device: restore from a backup"));
    await fireEvent.click(await screen.findByText("desk"));
    await fireEvent.input(screen.getByLabelText("desk · recovery key"), { target: { value: "abcd" } });
    await fireEvent.click(screen.getByText("Restore"));
    expect(
      await screen.findByText(
        `The restore is not finished: ${waiting}. Nothing is lost: once the folder has synced, try again.`,
      ),
    ).toBeTruthy();
    fake.on("restore_from_backup", () => null);
    await fireEvent.click(screen.getByText("Try again"));
    expect(await screen.findByText("Link this computer")).toBeTruthy();
    expect(fake.called("restore_from_backup")).toHaveLength(2);
    expect(screen.getByText("Restore")).toBeTruthy();
  });

  it("shows the empty list's sentence or the Dropbox error, and a refused folder pick keeps the list", async () => {
    const rows: { name: string; list: RestorePlaces; shown: string }[] = [
      {
        name: "nothing found",
        list: { places: [] },
        shown: "No Dropbox folder with a backup was found. Choose the folder you backed up into.",
      },
      {
        name: "Dropbox unreadable",
        list: { places: [], dropboxError: "info.json could not be read" },
        shown: "Dropbox could not be read: info.json could not be read",
      },
    ];
    for (const row of rows) {
      const view = render(LinkScreen, {
        api: new FakeApi({
          device_name: () => "desk",
          restore_list: () => row.list,
          restore_pick_folder: fails("no folder was chosen"),
        }).api,
        message: "",
        error: "",
        busy: false,
        onBackToLogin: () => {},
      });
      await fireEvent.click(view.getByText("I have no other device: restore from a backup"));
      expect(await view.findByText(row.shown), row.name).toBeTruthy();
      await fireEvent.click(view.getByText("Choose a folder…"));
      expect(await view.findByText("no folder was chosen"), row.name).toBeTruthy();
      expect(view.getByText(row.shown), row.name).toBeTruthy();
      view.unmount();
    }
    const picked = golden<RestorePlaces>("RestorePlaces.full").picked!;
    const view = render(LinkScreen, {
      api: new FakeApi({ device_name: () => "desk", restore_list: () => ({ places: [] }), restore_pick_folder: () => picked }).api,
      message: "",
      error: "",
      busy: false,
      onBackToLogin: () => {},
    });
    await fireEvent.click(view.getByText("I have no other device: restore from a backup"));
    await fireEvent.click(await view.findByText("Choose a folder…"));
    expect(await view.findByText("Chosen folder: /media/usb/backups")).toBeTruthy();
    expect(view.getByText("written never yet · 2.0 kB")).toBeTruthy();
  });

  it("runs the start-over check, retries a failed one, and starts over after confirming", async () => {
    let check: Handler = fails("the relay could not be reached");
    const { fake } = show_link_screen({ start_over_check: (...a) => check(...a) });
    await fireEvent.click(screen.getByText("Start over without a backup"));
    expect(await screen.findByText("the relay could not be reached")).toBeTruthy();
    check = () => true;
    await fireEvent.click(screen.getByText("Try the check again"));
    expect(await screen.findByText("You have a backup; restore it instead?")).toBeTruthy();
    expect(screen.queryByText("the relay could not be reached")).toBeNull();
    await fireEvent.click(screen.getByText("Start over anyway"));
    const section = screen.getByRole("region", { name: "Start over" });
    await fireEvent.click(within(section).getByText("Start over"));
    expect(await within(section).findByText("start_over is not built yet")).toBeTruthy();
    await fireEvent.click(within(section).getByText("Cancel"));
    expect(within(section).queryByText("Start over")).toBeNull();
    expect(fake.called("start_over")).toHaveLength(1);
  });

  it("offers only 'Finish starting over' while a start-over is pending", async () => {
    const { fake } = show_link_screen({}, { startOverPending: true });
    expect(screen.queryByText("Start over without a backup")).toBeNull();
    await fireEvent.click(screen.getByText("Finish starting over"));
    expect(await screen.findByText("start_over is not built yet")).toBeTruthy();
    await waitFor(() => expect(fake.called("start_over")).toHaveLength(1));
  });
});
