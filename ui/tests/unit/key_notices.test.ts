import { fireEvent, render, screen, waitFor, within } from "@testing-library/svelte";
import { describe, expect, it } from "vitest";

import MainWindow from "../../src/MainWindow.svelte";
import type { KeyChangeView, MemberView, MessageView, RoomRights, RoomSummary } from "../../src/rows";
import { FakeApi, type Handler } from "./fake_api";
import { golden } from "./golden";

const kKeyRoomA: RoomSummary = { ...golden<RoomSummary>("RoomSummary"), id: "ra", name: "Garden" };
const kKeyRoomB: RoomSummary = { ...golden<RoomSummary>("RoomSummary"), id: "rb", name: "Shed" };
const kBoChange: KeyChangeView = {
  ...golden<KeyChangeView>("KeyChangeView.full"),
  name: undefined,
  nickname: "bo.311",
  newKey: "k1",
  code: "4821 0937",
  unfinished: false,
  rooms: [
    { id: "ra", name: "Garden" },
    { id: "rb", name: "Shed" },
  ],
};
const kCyChange: KeyChangeView = { ...kBoChange, name: "Cy", nickname: "cy.100", newKey: "k2", rooms: [{ id: "ra", name: "Garden" }] };

async function show_keys(changes: () => KeyChangeView[], over: Record<string, Handler> = {}) {
  const fake = new FakeApi({
    rooms: () => [kKeyRoomA, kKeyRoomB],
    messages: () => [] as MessageView[],
    pending_attachments: () => [],
    room_rights: () => golden<RoomRights>("RoomRights"),
    members: () => [{ ...golden<MemberView>("MemberView.full"), name: "Bo", handle: "bo.311" }],
    set_room_in_view: () => null,
    key_changes: changes,
    ...over,
  });
  render(MainWindow, { api: fake.api, error: "", connection: "" });
  await waitFor(() => expect(fake.names()).toContain("room_agents"));
  return fake;
}

function notice(name: string): HTMLElement {
  return screen.getByLabelText(`Key change of ${name}`);
}

describe("key change notices", () => {
  it("names a person without a display name by nickname, and 'Not now' lasts until a room opens", async () => {
    await show_keys(() => [kBoChange]);
    const shown = notice("bo.311");
    expect(shown.textContent).toContain("bo.311's account key changed.");
    expect(shown.textContent).toContain("Compare the code below with bo.311 in person");
    expect(within(shown).getByText("4821 0937")).toBeTruthy();
    await fireEvent.click(within(shown).getByText("Not now"));
    expect(screen.queryByLabelText("Key change of bo.311")).toBeNull();
    await fireEvent.click(screen.getByRole("button", { name: /# Shed/ }));
    await waitFor(() => expect(notice("bo.311")).toBeTruthy());
    await fireEvent.click(screen.getByRole("button", { name: /# Garden/ }));
    await waitFor(() => expect(notice("bo.311")).toBeTruthy());
  });

  it("disables only the notice being accepted, and keeps the answer above the notices", async () => {
    let release: (text: string) => void = () => {};
    let changes = [kBoChange, kCyChange];
    const fake = await show_keys(() => changes, {
      accept_key_change: () => new Promise((resolve) => (release = resolve)),
    });
    await fireEvent.click(within(notice("bo.311")).getByText("Accept the new key"));
    const busy = within(notice("bo.311"));
    expect((busy.getByText("Accepting…") as HTMLButtonElement).disabled).toBe(true);
    expect((busy.getByText("Not now") as HTMLButtonElement).disabled).toBe(true);
    expect((within(notice("Cy")).getByText("Accept the new key") as HTMLButtonElement).disabled).toBe(false);
    changes = [kCyChange];
    fake.calls.length = 0;
    release("bo.311 is back in Garden");
    expect(await screen.findByText("bo.311 is back in Garden")).toBeTruthy();
    await waitFor(() => expect(screen.queryByLabelText("Key change of bo.311")).toBeNull());
    expect(fake.names()).toEqual(["messages", "key_changes"]);
    expect(fake.called("accept_key_change")).toHaveLength(0);
    // the answer stays in other rooms too
    await fireEvent.click(screen.getByRole("button", { name: /# Shed/ }));
    await waitFor(() => expect(screen.getByRole("heading").textContent).toBe("# Shed"));
    expect(screen.getByText("bo.311 is back in Garden")).toBeTruthy();
  });

  it("shows a failed acceptance above the notice, which stays usable; an unfinished change offers Try again", async () => {
    await show_keys(() => [kBoChange, { ...kCyChange, unfinished: true }], {
      accept_key_change: () => Promise.reject("the relay refused the commit"),
    });
    await fireEvent.click(within(notice("bo.311")).getByText("Accept the new key"));
    expect(await screen.findByText("the relay refused the commit")).toBeTruthy();
    expect((within(notice("bo.311")).getByText("Accept the new key") as HTMLButtonElement).disabled).toBe(false);
    expect(notice("Cy").textContent).toContain("Taking Cy back in did not finish.");
    expect(within(notice("Cy")).getByText("Try again")).toBeTruthy();
  });

  it("shows the notice under the member in the members panel, and none for a change of another room", async () => {
    await show_keys(() => [kBoChange, { ...kCyChange, rooms: [{ id: "rb", name: "Shed" }] }]);
    await fireEvent.click(screen.getByText("Members"));
    await waitFor(() => expect(document.querySelector('.mrow[aria-label="Bo"] .keynotice.member')).toBeTruthy());
    expect(screen.queryByLabelText("Key change of Cy")).toBeNull();
  });
});
