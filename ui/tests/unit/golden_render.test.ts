// Every screen fed with the program's golden rows, each optional key present
// and absent, shows what those rows hold.
import { fireEvent, render, screen, waitFor, within } from "@testing-library/svelte";
import { describe, expect, it } from "vitest";

import LinkScreen from "../../src/LinkScreen.svelte";
import LoginScreen from "../../src/LoginScreen.svelte";
import MainWindow from "../../src/MainWindow.svelte";
import Markdown from "../../src/Markdown.svelte";
import type {
  AppStatus,
  DraftView,
  KeyChangeView,
  MemberView,
  MessageFileView,
  MessageView,
  OwnNames,
  PendingAttachment,
  RoomAgentView,
  RoomRights,
  RoomSummary,
} from "../../src/rows";
import SignupScreen from "../../src/SignupScreen.svelte";
import { FakeApi } from "./fake_api";
import { golden } from "./golden";

describe("golden rows on screen", () => {
  it("the login screen takes the server of either status, and offers none over a locked keyring", async () => {
    for (const name of ["AppStatus", "AppStatus.full"]) {
      const status = golden<AppStatus>(name);
      // The full row's keyring is locked: the field would feed only the hidden sign-in buttons.
      const locked = render(LoginScreen, { status, busy: false, error: "", onLogin: () => {} });
      expect(locked.queryByText("Use another server") === null).toBe(status.keyringLocked === true);
      locked.unmount();
      const open: AppStatus = { ...status };
      delete open.keyringLocked;
      const view = render(LoginScreen, { status: open, busy: false, error: "", onLogin: () => {} });
      await fireEvent.click(view.getByText("Use another server"));
      expect((view.getByLabelText("Server address") as HTMLInputElement).value).toBe(status.server);
      view.unmount();
    }
  });

  it("the sign-up and link screens show the full status's e-mail and message", () => {
    const status = golden<AppStatus>("AppStatus.full");
    const signup = render(SignupScreen, {
      email: status.email!,
      busy: false,
      error: "",
      onSignup: () => {},
      onSuggestDigits: async () => "",
    });
    expect(signup.getByText(status.email!)).toBeTruthy();
    signup.unmount();
    const link = render(LinkScreen, {
      api: new FakeApi().api,
      message: status.message!,
      error: "",
      busy: false,
      startOverPending: status.startOverPending!,
      onBackToLogin: () => {},
    });
    expect(link.getByText(status.message!)).toBeTruthy();
  });

  it("the main window shows every row of the room records", async () => {
    const full = golden<RoomSummary>("RoomSummary.full");
    const plain = golden<RoomSummary>("RoomSummary");
    const fake = new FakeApi({
      rooms: () => [plain, full],
      messages: () => [
        { ...golden<MessageView>("MessageView"), files: [golden<MessageFileView>("MessageFileView")] },
        { ...golden<MessageView>("MessageView.full"), hiddenNewKey: false, hiddenSuspicious: false },
      ],
      pending_attachments: () => [golden<PendingAttachment>("PendingAttachment"), golden<PendingAttachment>("PendingAttachment.full")],
      key_changes: () => [golden<KeyChangeView>("KeyChangeView"), golden<KeyChangeView>("KeyChangeView.full")],
      room_rights: () => golden<RoomRights>("RoomRights.full"),
      room_pause_count: () => 3,
      notify_level: () => "all",
      members: () => [golden<MemberView>("MemberView"), golden<MemberView>("MemberView.full")],
      room_agents: () => [golden<RoomAgentView>("RoomAgentView"), golden<RoomAgentView>("RoomAgentView.full")],
      drafts: () => [golden<DraftView>("DraftView")],
      own_names: () => golden<OwnNames>("OwnNames.full"),
      set_room_in_view: () => null,
    });
    render(MainWindow, { api: fake.api, error: "", connection: "" });
    await waitFor(() => expect(fake.names()).toContain("room_agents"));
    // the plain room, opened first
    expect(screen.getByRole("heading", { level: 2 }).textContent).toBe(`# ${plain.name}`);
    expect(screen.getByText("hello")).toBeTruthy();
    const card = screen.getAllByRole("article")[1];
    expect(within(card).getByText("reviewed")).toBeTruthy();
    expect(within(card).getByText("ann.204")).toBeTruthy();
    expect(within(card).getByText("Claude · outside agent")).toBeTruthy();
    expect(within(card).getByText("Not sent: the room was deleted")).toBeTruthy();
    expect(card.querySelector(".mention")?.textContent).toBe("@Bo bo.311");
    expect(screen.getByText("notes.txt · 0 B")).toBeTruthy();
    expect(screen.getByText("cat.png")).toBeTruthy();
    expect(screen.getByText(/cannot clean of its location/)).toBeTruthy();

    // the full room: a private chat, deleted and left, with roles failed and a sync error
    await fireEvent.click(screen.getByRole("button", { name: /Ann Lee/ }));
    await waitFor(() => expect(screen.getByRole("heading", { level: 2 }).textContent).toBe("Ann Lee ann.204"));
    expect(screen.getByText(/^The owner deleted this room\./)).toBeTruthy();
    expect(screen.getByText(/^The room's roles could not be checked; changes after /)).toBeTruthy();
    expect(screen.getByText("This room could not be synced: the connection failed: timed out")).toBeTruthy();
    expect(screen.getByText("Not confirmed")).toBeTruthy();
    expect(screen.queryByLabelText("Message")).toBeNull();

    await fireEvent.click(screen.getByText("Members"));
    const panel = screen.getByRole("complementary", { name: "Members" });
    await waitFor(() => expect(within(panel).getByText("unknown person")).toBeTruthy());
    expect(within(panel).getByText("0 devices")).toBeTruthy();
    const roomName = within(panel).getByRole("textbox", { name: "Your name in this room" }) as HTMLInputElement;
    await waitFor(() => expect(roomName.value).toBe("Annie"));
  });

  it("Markdown renders each golden message's text with its mentions", () => {
    for (const name of ["MessageView", "MessageView.full"]) {
      const m = golden<MessageView>(name);
      const table = new Map(m.mentions.map((x) => [x.index, { name: x.name, nickname: x.nickname, me: x.me }]));
      const view = render(Markdown, { text: m.text, mentions: table });
      expect(view.container.querySelector(".md")?.textContent).not.toBe("");
      view.unmount();
    }
  });
});
