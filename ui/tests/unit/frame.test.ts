// @vitest-environment node
import { afterEach, describe, expect, it, vi } from "vitest";

import { kLentRetries, kLentRetryMs } from "../../src/banners.svelte";
import type { CommandName } from "../../src/commands.gen";
import { Frame } from "../../src/frame.svelte";
import type { MemberView, MessageView, PendingAttachment, RoomRights, RoomSummary } from "../../src/rows";
import { FakeApi, fails, type Handler } from "./fake_api";
import { golden } from "./golden";

const kGarden = golden<RoomSummary>("RoomSummary");
const kOther: RoomSummary = { ...kGarden, id: "b0b0b0b0b0b0b0b0", name: "Other" };
const kRights = golden<RoomRights>("RoomRights");
const kMember = golden<MemberView>("MemberView.full");
const kMessage = golden<MessageView>("MessageView");

// Every command the room loading calls, answering with golden rows.
function room_handlers(rooms: RoomSummary[] = [kGarden]): Record<string, Handler> {
  return {
    rooms: () => rooms,
    messages: () => [kMessage],
    pending_attachments: () => [],
    key_changes: () => [],
    room_rights: () => kRights,
    room_pause_count: () => 0,
    notify_level: () => "mentions",
    members: () => [kMember],
    room_agents: () => [],
    drafts: () => [],
    own_names: () => ({}),
  };
}

afterEach(() => {
  vi.useRealTimers();
});

describe("reload_all", () => {
  it("runs its steps in order", async () => {
    const fake = new FakeApi(room_handlers());
    const frame = new Frame(fake.api);
    await frame.reload_all();
    expect(fake.names()).toEqual([
      "rooms",
      "messages",
      "drafts",
      "pending_attachments",
      "key_changes",
      "room_rights",
      "room_pause_count",
      "notify_level",
      "members",
      "room_agents",
    ]);
    expect(frame.roomList.openRoom).toBe(kGarden.id);
    expect(frame.actions.notifyLevel).toBe("mentions");
    expect(frame.banners.windowError).toBe("");
  });

  it("loads the own names only while the members panel is open", async () => {
    const fake = new FakeApi(room_handlers());
    const frame = new Frame(fake.api);
    frame.panels.sidePanel = "members";
    await frame.reload_all();
    expect(fake.names().at(-1)).toBe("own_names");
  });

  const failures: { step: CommandName; windowError: string; stopsBefore: string | null }[] = [
    { step: "members", windowError: "the members of Garden could not be read: x", stopsBefore: "room_agents" },
    { step: "room_rights", windowError: "the roles could not be read: x", stopsBefore: "room_pause_count" },
    { step: "messages", windowError: "the messages could not be read: x", stopsBefore: "pending_attachments" },
    // these only set their own texts, which the window does not show yet
    { step: "key_changes", windowError: "", stopsBefore: null },
    { step: "room_pause_count", windowError: "", stopsBefore: null },
    { step: "notify_level", windowError: "", stopsBefore: null },
    { step: "room_agents", windowError: "", stopsBefore: null },
  ];
  for (const row of failures) {
    it(`a failing ${row.step}`, async () => {
      const fake = new FakeApi(room_handlers()).on(row.step, fails(row.windowError || `${row.step} failed`));
      const frame = new Frame(fake.api);
      frame.banners.windowError = "an older failure";
      await frame.reload_all();
      expect(frame.banners.windowError).toBe(row.windowError);
      if (row.stopsBefore) expect(fake.names()).not.toContain(row.stopsBefore);
      else expect(fake.names()).toContain("room_agents");
    });
  }

  it("keeps the other loads when key_changes and notify_level fail", async () => {
    const fake = new FakeApi(room_handlers())
      .on("key_changes", fails("key_changes is not built yet"))
      .on("notify_level", fails("the notification level could not be read: x"));
    const frame = new Frame(fake.api);
    await frame.reload_all();
    expect(frame.banners.keyChangesError).toBe("key_changes is not built yet");
    expect(frame.actions.notifyError).toBe("the notification level could not be read: x");
    expect(frame.panels.members).toEqual([kMember]);
    expect(frame.actions.pauseCount).toBe(0);
  });

  it("opens the first room when the open one disappears, and none when the list is empty", async () => {
    const fake = new FakeApi(room_handlers([kGarden, kOther]));
    const frame = new Frame(fake.api);
    await frame.open_room(kOther.id);
    fake.on("rooms", () => [kGarden]);
    await frame.reload_all();
    expect(frame.roomList.openRoom).toBe(kGarden.id);
    frame.panels.sidePanel = "members";
    fake.on("rooms", () => []);
    await frame.reload_all();
    expect(frame.roomList.openRoom).toBeNull();
    expect(frame.timeline.messages).toEqual([]);
    expect(frame.panels.members).toEqual([]);
    expect(frame.actions.rights).toBeNull();
    expect(frame.panels.sidePanel).toBeNull();
  });

  it("leaves the previous list when rooms fails", async () => {
    const fake = new FakeApi(room_handlers());
    const frame = new Frame(fake.api);
    await frame.reload_all();
    fake.on("rooms", fails("the rooms could not be read: x"));
    await frame.reload_all();
    expect(frame.roomList.rooms).toEqual([kGarden]);
    expect(frame.roomList.openRoom).toBe(kGarden.id);
    expect(frame.banners.windowError).toBe("the rooms could not be read: x");
  });
});

describe("open_room", () => {
  it("resets the room's own state and loads the drafts after the messages", async () => {
    const fake = new FakeApi(room_handlers([kGarden, kOther]));
    const frame = new Frame(fake.api);
    await frame.reload_all();
    frame.banners.explanationOpen = true;
    frame.actions.roomMenuOpen = true;
    frame.actions.memberMenu = "ann.204";
    frame.actions.roomAction = { kind: "leaveRoom" };
    frame.actions.renameOpen = true;
    frame.actions.renameName = "typed";
    frame.compose.note = "attach the files again";
    frame.searchActive = true;
    frame.timeline.shownSuspicious.add("m1");
    fake.calls.length = 0;
    await frame.open_room(kOther.id);
    expect(fake.names().slice(0, 3)).toEqual(["messages", "drafts", "pending_attachments"]);
    expect(frame.banners.explanationOpen).toBe(false);
    expect(frame.actions.roomMenuOpen).toBe(false);
    expect(frame.actions.memberMenu).toBeNull();
    expect(frame.actions.roomAction).toBeNull();
    expect(frame.actions.renameOpen).toBe(false);
    expect(frame.actions.renameName).toBe("");
    expect(frame.compose.note).toBe("");
    expect(frame.searchActive).toBe(false);
    // kept across rooms
    expect(frame.timeline.shownSuspicious.has("m1")).toBe(true);
  });
});

describe("a new message", () => {
  const kNewer: MessageView = { ...kMessage, id: "newer", text: "newer" };

  it("is read once when a send's reload starts while a change reads the room list", async () => {
    const fake = new FakeApi(room_handlers());
    const frame = new Frame(fake.api);
    await frame.reload_all();
    let release: () => void = () => {};
    fake.on("rooms", () => new Promise((resolve) => (release = () => resolve([kGarden]))));
    fake.calls.length = 0;
    frame.on_changed();
    const sent = frame.timeline.reload(kGarden.id);
    release();
    await sent;
    await new Promise((resolve) => setTimeout(resolve, 0));
    expect(fake.names()).toContain("room_agents");
    expect(fake.called("messages")).toHaveLength(1);
  });

  it("of a later reload is never replaced by an earlier reload's late answer", async () => {
    const fake = new FakeApi(room_handlers());
    const frame = new Frame(fake.api);
    await frame.reload_all();
    const answers: ((rows: MessageView[]) => void)[] = [];
    fake.on("messages", () => new Promise<MessageView[]>((resolve) => answers.push(resolve)));
    const first = frame.timeline.reload(kGarden.id);
    const second = frame.timeline.reload(kGarden.id);
    answers[1]([kMessage, kNewer]);
    await second;
    answers[0]([kMessage]);
    await first;
    expect(frame.timeline.messages.map((m) => m.id)).toEqual([kMessage.id, kNewer.id]);
  });

  it("of one's own shows as sending once the back end has it, until a reload has it, and never when the send fails", async () => {
    const own: MessageView = { ...kMessage, id: "own1", author: "Me", mine: true, ownDevice: true, text: "before" };
    const fake = new FakeApi({ ...room_handlers(), messages: () => [own] });
    const frame = new Frame(fake.api);
    await frame.reload_all();
    let answer: (value: null) => void = () => {};
    fake.on("send_with_attachments", () => new Promise<null>((resolve) => (answer = resolve)));
    frame.compose.draft(kGarden.id).text = "newer";
    const sent = frame.send_message();
    // not before the back end has queued it
    expect(frame.timeline.messages.map((m) => m.id)).toEqual(["own1"]);
    let read: (rows: MessageView[]) => void = () => {};
    fake.on("messages", () => new Promise<MessageView[]>((resolve) => (read = resolve)));
    answer(null);
    await vi.waitFor(() =>
      expect(frame.timeline.messages.at(-1)).toMatchObject({ author: "Me", text: "newer", mine: true, delivery: "waiting" }),
    );
    fake.on("messages", () => [own, { ...own, id: "own2", text: "newer" }]);
    read([own, { ...own, id: "own2", text: "newer" }]);
    expect(await sent).toBe(true);
    expect(frame.timeline.messages.map((m) => m.id)).toEqual(["own1", "own2"]);
    fake.on("send_with_attachments", fails("the message could not be posted: x"));
    frame.compose.draft(kGarden.id).text = "lost";
    expect(await frame.send_message()).toBe(false);
    expect(frame.timeline.messages.map((m) => m.id)).toEqual(["own1", "own2"]);
    fake.on("messages", fails("the messages could not be read: x"));
    expect(await frame.send_message()).toBe(false);
    expect(frame.timeline.messages.map((m) => m.id)).toEqual(["own1", "own2"]);
  });

  it("of one's own stays as sending when the read after a good answer fails, until a read gets through", async () => {
    vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout"] });
    const own: MessageView = { ...kMessage, id: "own1", author: "Me", mine: true, ownDevice: true, text: "before" };
    const rows = [
      { name: "read again after a second", failures: 1, cards: ["sent"] },
      { name: "dropped when no read gets through in a minute", failures: Infinity, cards: [] },
    ];
    for (const row of rows) {
      const fake = new FakeApi({ ...room_handlers(), messages: () => [own] });
      const frame = new Frame(fake.api);
      await frame.reload_all();
      const cards = () => frame.timeline.messages.filter((m) => m.text === "newer").map((m) => m.delivery);
      fake.on("send_with_attachments", () => null);
      let failures = row.failures;
      const posted = [own, { ...own, id: "own2", text: "newer", delivery: "sent" }];
      fake.on("messages", () => (failures-- > 0 ? Promise.reject("the messages could not be read: x") : posted));
      frame.compose.draft(kGarden.id).text = "newer";
      expect(await frame.send_message(), row.name).toBe(true);
      expect(cards(), row.name).toEqual(["waiting"]);
      expect(frame.banners.windowError, row.name).toBe("the messages could not be read: x");
      await vi.advanceTimersByTimeAsync(kLentRetryMs * (kLentRetries - 2));
      expect(cards(), row.name).toEqual(row.failures === 1 ? ["sent"] : ["waiting"]);
      await vi.advanceTimersByTimeAsync(kLentRetryMs);
      expect(cards(), row.name).toEqual(row.cards);
      expect(frame.banners.windowError, row.name).toBe(row.failures === 1 ? "" : "the messages could not be read: x");
    }
  });

  it("of one's own is read once: the send waits for the reload its `changed` started", async () => {
    const fake = new FakeApi(room_handlers());
    const frame = new Frame(fake.api);
    await frame.reload_all();
    frame.compose.draft(kGarden.id).text = "newer";
    // the back end tells of the change before it answers the send
    fake.on("send_with_attachments", () => {
      fake.on("messages", () => [kMessage, kNewer]);
      frame.on_changed();
      return null;
    });
    fake.calls.length = 0;
    expect(await frame.send_message()).toBe(true);
    expect(frame.timeline.messages.map((m) => m.id)).toEqual([kMessage.id, kNewer.id]);
    await new Promise((resolve) => setTimeout(resolve, 0));
    expect(fake.called("messages")).toHaveLength(1);
  });

  it("of one's own waits as one card while the relay is away and ends sent, whichever comes first", async () => {
    vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout"] });
    const own: MessageView = { ...kMessage, id: "own1", author: "Me", mine: true, ownDevice: true, text: "before" };
    const kept: MessageView = { ...own, id: "own2", text: "newer", delivery: "waiting" };
    const orders = [
      { name: "the answer, then the read", readFirst: false, failure: null },
      { name: "the read, then the answer", readFirst: true, failure: null },
      // A refused post is not in the outbox: no card stands for it, and its
      // text is back in the field; the store's rows show what it has.
      { name: "a failed answer", readFirst: false, failure: "the message could not be posted: x" },
    ];
    for (const row of orders) {
      const fake = new FakeApi({ ...room_handlers(), messages: () => [own] });
      const frame = new Frame(fake.api);
      await frame.reload_all();
      const cards = () => frame.timeline.messages.filter((m) => m.text === "newer").map((m) => m.delivery);
      let answer: () => void = () => {};
      fake.on(
        "send_with_attachments",
        () =>
          new Promise<null>((resolve, reject) => {
            answer = () => (row.failure === null ? resolve(null) : reject(row.failure));
          }),
      );
      frame.compose.draft(kGarden.id).text = "newer";
      const sent = frame.send_message();
      expect(cards(), row.name).toEqual([]);
      fake.on("messages", () => [own, kept]);
      if (row.readFirst) {
        frame.on_changed();
        await vi.advanceTimersByTimeAsync(0);
        expect(cards(), row.name).toEqual(["waiting"]);
      }
      answer();
      expect(await sent, row.name).toBe(row.failure === null);
      expect(cards(), row.name).toEqual(row.failure === null ? ["waiting"] : []);
      expect(frame.compose.draft(kGarden.id).text, row.name).toBe(row.failure === null ? "" : "newer");
      if (row.failure !== null) continue;
      // The relay is back and the outbox delivers; the change meets the device lent to a short job.
      let refusals = 1;
      const delivered = [own, { ...kept, delivery: "sent" }];
      fake.on("messages", () => (refusals-- > 0 ? Promise.reject("busy; try again in a moment") : delivered));
      frame.on_changed();
      await vi.advanceTimersByTimeAsync(0);
      expect(cards(), row.name).toEqual(["waiting"]);
      await vi.advanceTimersByTimeAsync(kLentRetryMs);
      expect(cards(), row.name).toEqual(["sent"]);
      expect(frame.banners.windowError, row.name).toBe("");
    }
  });
});

describe("messages on their way", () => {
  function sending(fake: FakeApi) {
    const answers: ((failure?: string) => void)[] = [];
    fake.on(
      "send_with_attachments",
      () =>
        new Promise<null>((resolve, reject) =>
          answers.push((failure) => (failure === undefined ? resolve(null) : reject(failure))),
        ),
    );
    const sends = () => fake.called("send_with_attachments").map((c) => `${String(c.args[0])}: ${String(c.args[1])}`);
    return { answers, sends };
  }

  // An Enter for each text in the open room, one right after another.
  function enters(frame: Frame, texts: string[]): Promise<boolean>[] {
    return texts.map((text) => {
      frame.compose.draft(frame.roomList.openRoom ?? "").text = text;
      return frame.send_message();
    });
  }

  it("go to the back end at their Enter, one chain while the room's earlier ones are on their way, answered in order", async () => {
    const fake = new FakeApi(room_handlers([kGarden, kOther]));
    const frame = new Frame(fake.api);
    await frame.reload_all();
    const { answers, sends } = sending(fake);
    const chains = () => fake.called("send_with_attachments").map((c) => c.args[4]);
    const went = enters(frame, ["one", "two", "three"]);
    const settled: number[] = [];
    went.forEach((w, i) => void w.then(() => settled.push(i)));
    await vi.waitFor(() => expect(sends()).toEqual([`${kGarden.id}: one`, `${kGarden.id}: two`, `${kGarden.id}: three`]));
    expect(frame.busy).toBe(false);
    expect(frame.compose.draft(kGarden.id).text).toBe("");
    await frame.open_room(kOther.id);
    went.push(...enters(frame, ["elsewhere"]));
    await vi.waitFor(() => expect(sends()).toHaveLength(4));
    expect(new Set(chains().slice(0, 3)).size).toBe(1);
    expect(chains()[3]).not.toBe(chains()[0]);
    expect(frame.compose.note).toBe("");
    expect(frame.busy).toBe(false);
    // a later answer waits for the one before it
    answers[2]();
    answers[1]();
    answers[3]();
    await new Promise((done) => setTimeout(done, 20));
    expect(settled.filter((i) => i < 3)).toEqual([]);
    answers[0]();
    expect(await Promise.all(went)).toEqual([true, true, true, true]);
    expect(settled.filter((i) => i < 3)).toEqual([0, 1, 2]);
    expect(frame.banners.windowError).toBe("");
    // with nothing on its way, the next Enter starts a chain of its own
    await frame.open_room(kGarden.id);
    const next = enters(frame, ["four"]);
    await vi.waitFor(() => expect(sends()).toHaveLength(5));
    expect(chains().slice(4)).toEqual([expect.not.stringMatching(String(chains()[0]))]);
    answers[4]();
    expect(await Promise.all(next)).toEqual([true]);
  });

  it("that fails puts its text back in front of those made behind it, in order, and their answers change nothing", async () => {
    const fake = new FakeApi(room_handlers());
    const frame = new Frame(fake.api);
    await frame.reload_all();
    const { answers, sends } = sending(fake);
    const went = enters(frame, ["one", "two", "three"]);
    await vi.waitFor(() => expect(answers).toHaveLength(3));
    frame.compose.draft(kGarden.id).text = "typed since";
    answers[0]("the message could not be posted: x");
    expect(await Promise.all(went)).toEqual([false, false, false]);
    expect(frame.compose.draft(kGarden.id).text).toBe("one\ntwo\nthree\ntyped since");
    expect(frame.banners.windowError).toBe("the message could not be posted: x");
    // the back end refuses the rest of the chain
    answers[1]("an earlier message in this room was not sent");
    answers[2]("an earlier message in this room was not sent");
    await new Promise((done) => setTimeout(done, 20));
    expect(frame.compose.draft(kGarden.id).text).toBe("one\ntwo\nthree\ntyped since");
    expect(frame.banners.windowError).toBe("the message could not be posted: x");
    expect(sends()).toEqual([`${kGarden.id}: one`, `${kGarden.id}: two`, `${kGarden.id}: three`]);
  });

  it("carry exactly the files attached at their Enter", async () => {
    const cat = golden<PendingAttachment>("PendingAttachment");
    const dog: PendingAttachment = { ...cat, id: "dog1", name: "dog.png" };
    const rows = [
      { name: "a file attached while the first waits goes with the second", before: [], after: [cat], files: [[], [cat.id]] },
      { name: "a file taken by the first is not sent again", before: [cat], after: [cat, dog], files: [[cat.id], [dog.id]] },
    ];
    for (const row of rows) {
      const fake = new FakeApi(room_handlers());
      const frame = new Frame(fake.api);
      await frame.reload_all();
      const { answers } = sending(fake);
      frame.compose.on_attachments({ room: kGarden.id, pending: row.before });
      const went = enters(frame, ["1"]);
      await vi.waitFor(() => expect(answers, row.name).toHaveLength(1));
      frame.compose.on_attachments({ room: kGarden.id, pending: row.after });
      went.push(...enters(frame, ["2"]));
      answers[0]();
      await vi.waitFor(() => expect(answers, row.name).toHaveLength(2));
      answers[1]();
      expect(await Promise.all(went), row.name).toEqual([true, true]);
      expect(
        fake.called("send_with_attachments").map((c) => c.args[3]),
        row.name,
      ).toEqual(row.files);
    }
  });

  it("mark their files taken, so that the next message counts only its own, and free them when they fail", async () => {
    const cat = golden<PendingAttachment>("PendingAttachment");
    const dog: PendingAttachment = { ...cat, id: "dog1", name: "dog.png" };
    const fake = new FakeApi({ ...room_handlers(), take_attachments: () => null });
    const frame = new Frame(fake.api);
    await frame.reload_all();
    const { answers } = sending(fake);
    frame.compose.on_attachments({ room: kGarden.id, pending: [cat] });
    const went = enters(frame, ["1"]);
    frame.compose.on_attachments({ room: kGarden.id, pending: [cat, dog] });
    went.push(...enters(frame, ["2"]));
    await vi.waitFor(() => expect(answers).toHaveLength(2));
    answers[0]("the message could not be posted: x");
    expect(await Promise.all(went)).toEqual([false, false]);
    expect(fake.called("take_attachments").map((c) => c.args[1])).toEqual([[cat.id], [cat.id, dog.id], []]);
  });

  it("refused for a file changed since it was attached says so in the composer, not the banner", async () => {
    const cat = golden<PendingAttachment>("PendingAttachment");
    const fake = new FakeApi({ ...room_handlers(), take_attachments: () => null });
    const frame = new Frame(fake.api);
    await frame.reload_all();
    const refused = [`${cat.name}: file larger than 20 MB`];
    fake.on("send_with_attachments", () => ({ room: kGarden.id, pending: [cat], refused }));
    frame.compose.on_attachments({ room: kGarden.id, pending: [cat] });
    expect(await enters(frame, ["with a cat"])[0]).toBe(false);
    expect(frame.compose.attachmentError).toBe(refused[0]);
    expect(frame.compose.pending).toEqual([cat]);
    expect(frame.banners.windowError).toBe("");
    expect(frame.compose.draft(kGarden.id).text).toBe("with a cat");
  });

  it("in a room without an own post shows its card under the person's name there", async () => {
    const me: MemberView = { ...kMember, name: "Ann in Garden", handle: "ann.204", me: true };
    const fake = new FakeApi({ ...room_handlers(), members: () => [kMember, me] });
    const frame = new Frame(fake.api);
    await frame.reload_all();
    const { answers } = sending(fake);
    let read: (rows: MessageView[]) => void = () => {};
    fake.on("messages", () => new Promise<MessageView[]>((resolve) => (read = resolve)));
    frame.compose.draft(kGarden.id).text = "my first here";
    const went = frame.send_message();
    await vi.waitFor(() => expect(answers).toHaveLength(1));
    answers[0]();
    await vi.waitFor(() =>
      expect(frame.timeline.messages.at(-1)).toMatchObject({
        author: "Ann in Garden",
        authorNickname: "ann.204",
        text: "my first here",
        delivery: "waiting",
      }),
    );
    read([kMessage, { ...kMessage, id: "mine", author: "Ann in Garden", mine: true, ownDevice: true, text: "my first here", delivery: "waiting" }]);
    expect(await went).toBe(true);
    expect(frame.timeline.messages.map((m) => m.id)).toEqual([kMessage.id, "mine"]);
  });
});

describe("events and keys", () => {
  it("tells the back end of the room in view only when it changes", async () => {
    const fake = new FakeApi({ set_room_in_view: () => null });
    const frame = new Frame(fake.api);
    for (const room of [null, null, "a", "a", null]) frame.sync_room_in_view(room);
    expect(fake.called("set_room_in_view").map((c) => c.args[0])).toEqual([null, "a", null]);
  });

  it("closes the photo viewer, then the Markdown viewer, then the search on Escape", () => {
    const frame = new Frame(new FakeApi().api);
    const file = { room: "r", message: "m", index: 0, name: "a" };
    frame.timeline.photoViewer = file;
    frame.viewer.current = file;
    frame.searchActive = true;
    const seen: [boolean, boolean, boolean][] = [];
    for (let i = 0; i < 3; i++) {
      frame.on_escape();
      seen.push([frame.timeline.photoViewer !== null, frame.mdViewer !== null, frame.searchActive]);
    }
    expect(seen).toEqual([
      [false, true, true],
      [false, false, true],
      [false, false, false],
    ]);
  });
});
