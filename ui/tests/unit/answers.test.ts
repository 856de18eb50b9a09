import { cleanup, fireEvent, screen, waitFor, within } from "@testing-library/svelte";
import { afterEach, describe, expect, it, vi } from "vitest";

import { AnswerRequests, kNoAgent, kPollMs, kTooMany } from "../../src/answers.svelte";
import type { AnswerRequestStatus, DraftView, MessageView } from "../../src/rows";
import { kDraft, kHelper, kMessage, kOtherRoom, kRoom, kScout, room_window } from "./agents_fixture";
import { FakeApi, fails } from "./fake_api";
import { golden } from "./golden";

function status(state: AnswerRequestStatus["state"], over: Partial<AnswerRequestStatus> = {}): AnswerRequestStatus {
  return { state, words: `the request is ${state}`, request: "r1", ...over };
}

// The answers alone over a fake back end, for the timers.
function requests(fake: FakeApi, room: string | null = kRoom.id) {
  const seen = { drafts: 0, messages: 0 };
  const answers = new AnswerRequests(fake.api, {
    room: () => room,
    roomAgents: () => [kHelper],
    myAgents: () => [],
    drafts: () => [],
    load_drafts: async () => void (seen.drafts += 1),
    reload_messages: async () => void (seen.messages += 1),
  });
  return { answers, seen };
}

function replies(message = "Bo Lind"): HTMLElement {
  return screen.getByRole("article", { name: `Message from ${message}` });
}

afterEach(() => {
  vi.useRealTimers();
});

describe("asking an agent", () => {
  it("says so when the person has no agent in the room, and sends nothing", async () => {
    const fake = await room_window({ room_agents: () => [{ ...kHelper, owner: false }] });
    await fireEvent.click(within(replies()).getByText("Reply with my review"));
    expect(await screen.findByText(kNoAgent)).toBeTruthy();
    expect(fake.called("request_answer")).toHaveLength(0);
  });

  it("offers a chooser for two agents; Cancel closes it, a pick asks that agent", async () => {
    const fake = await room_window({ room_agents: () => [kHelper, kScout], request_answer: () => "r1", answer_request_status: () => status("waiting") });
    await fireEvent.click(within(replies()).getByText("Reply on its own"));
    expect(screen.getByText("Which agent should answer?")).toBeTruthy();
    await fireEvent.click(screen.getByRole("button", { name: "Cancel" }));
    expect(screen.queryByText("Which agent should answer?")).toBeNull();
    await fireEvent.click(within(replies()).getByText("Reply on its own"));
    await fireEvent.click(within(screen.getByRole("toolbar")).getByRole("button", { name: "Scout" }));
    await waitFor(() => expect(fake.called("request_answer")).toHaveLength(1));
    expect(fake.called("request_answer")[0].args).toEqual([kRoom.id, kScout.id, [kMessage.id], "own"]);
    expect(await screen.findByText("the request is waiting")).toBeTruthy();
    expect(screen.queryByText("Which agent should answer?")).toBeNull();
    cleanup();
  });

  it("selects at most 50 messages, and asks for the picked ones", async () => {
    const many: MessageView[] = Array.from({ length: 51 }, (_, i) => ({ ...kMessage, id: `m${i}`, author: `Bo ${i}` }));
    const fake = await room_window({ messages: () => many, request_answer: fails("the agent is not in this room") });
    await fireEvent.click(screen.getByRole("button", { name: "Select" }));
    expect(screen.getByRole("button", { name: "Select: on" }).getAttribute("aria-pressed")).toBe("true");
    expect(screen.getByText("Select messages to reply to")).toBeTruthy();
    for (let i = 0; i < 50; i++) await fireEvent.click(screen.getByLabelText(`Select the message from Bo ${i}`));
    expect(screen.getByText("50 selected")).toBeTruthy();
    const last = screen.getByLabelText("Select the message from Bo 50") as HTMLInputElement;
    await fireEvent.click(last);
    expect(screen.getByText(kTooMany)).toBeTruthy();
    expect(screen.getByText("50 selected")).toBeTruthy();
    expect(last.checked).toBe(false);
    await fireEvent.click(within(screen.getByRole("toolbar")).getByText("Reply with my review"));
    expect(await screen.findByText("the agent is not in this room")).toBeTruthy();
    expect((fake.called("request_answer")[0].args[2] as string[]).length).toBe(50);
    expect(screen.queryByRole("region", { name: "Answer requests" })).toBeNull();
    await fireEvent.click(screen.getByRole("button", { name: "Select: on" }));
    expect(screen.queryByLabelText("Select the message from Bo 0")).toBeNull();
  });
});

describe("request lines", () => {
  it("poll every 1,500 ms while waiting or taken, until answered; Dismiss stops the polling", async () => {
    vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout"] });
    const answers_ = [status("waiting"), status("taken"), status("answered", { draft: "d2" })];
    const fake = new FakeApi({ request_answer: () => "r1", answer_request_status: () => answers_.shift() ?? status("failed") });
    const { answers, seen } = requests(fake);
    await answers.send_answer_request(kHelper.id, ["m1"], "review");
    expect(answers.line_text(answers.lines[0])).toBe("asking Helper…");
    await vi.advanceTimersByTimeAsync(0);
    expect(fake.called("answer_request_status")).toHaveLength(1);
    expect(fake.called("answer_request_status")[0].args).toEqual([kHelper.id, "r1"]);
    await vi.advanceTimersByTimeAsync(kPollMs - 1);
    expect(fake.called("answer_request_status")).toHaveLength(1);
    await vi.advanceTimersByTimeAsync(1);
    expect(answers.line_text(answers.lines[0])).toBe("the request is taken");
    await vi.advanceTimersByTimeAsync(kPollMs);
    expect(answers.line_text(answers.lines[0])).toBe("the request is answered");
    expect(seen).toEqual({ drafts: 1, messages: 0 });
    await vi.advanceTimersByTimeAsync(10 * kPollMs);
    expect(fake.called("answer_request_status")).toHaveLength(3);

    fake.on("request_answer", () => "r2").on("answer_request_status", () => status("waiting"));
    await answers.send_answer_request(kHelper.id, ["m1"], "review");
    await vi.advanceTimersByTimeAsync(kPollMs);
    const polls = fake.called("answer_request_status").length;
    answers.dismiss("r2");
    await vi.advanceTimersByTimeAsync(10 * kPollMs);
    expect(fake.called("answer_request_status")).toHaveLength(polls);
    expect(answers.lines.map((l) => l.request)).toEqual(["r1"]);

    // the window going ends every line's polling
    await answers.send_answer_request(kHelper.id, ["m1"], "review");
    await vi.advanceTimersByTimeAsync(kPollMs);
    const before = fake.called("answer_request_status").length;
    answers.stop_all();
    await vi.advanceTimersByTimeAsync(10 * kPollMs);
    expect(fake.called("answer_request_status")).toHaveLength(before);
  });

  it("reload the drafts for an answered draft, the messages too for a post; a failed status stops on its line", async () => {
    const rows: { view: AnswerRequestStatus | string; drafts: number; messages: number; text: string }[] = [
      { view: status("answered", { draft: "d2" }), drafts: 1, messages: 0, text: "the request is answered" },
      { view: status("answered", { posted: "m9" }), drafts: 1, messages: 1, text: "the request is answered" },
      { view: status("expired"), drafts: 0, messages: 0, text: "the request is expired" },
      { view: "the request could not be read: x", drafts: 0, messages: 0, text: "the request could not be read: x" },
    ];
    for (const row of rows) {
      const view = row.view;
      const fake = new FakeApi({
        request_answer: () => "r1",
        answer_request_status: typeof view === "string" ? fails(view) : () => view,
      });
      const { answers, seen } = requests(fake);
      await answers.send_answer_request(kHelper.id, ["m1"], "own");
      await waitFor(() => expect(answers.line_text(answers.lines[0])).toBe(row.text));
      await waitFor(() => expect(seen).toEqual({ drafts: row.drafts, messages: row.messages }));
    }
  });

  it("survive opening another room, and an answered draft shows without a changed event", async () => {
    let drafts: DraftView[] = [];
    const fake = await room_window({
      rooms: () => [kRoom, kOtherRoom],
      request_answer: () => "r1",
      answer_request_status: () => status("waiting", { words: "Helper is reading" }),
      drafts: () => drafts,
    });
    await fireEvent.click(within(replies()).getByText("Reply with my review"));
    expect(await screen.findByText("Helper is reading")).toBeTruthy();
    await fireEvent.click(screen.getByRole("button", { name: "# Other" }));
    await waitFor(() => expect(screen.getByRole("heading", { level: 2 }).textContent).toBe("# Other"));
    const lines = screen.getByRole("region", { name: "Answer requests" });
    expect(within(lines).getByText("Helper is reading")).toBeTruthy();
    expect(lines.getAttribute("aria-live")).toBe("polite");
    await fireEvent.click(screen.getByRole("button", { name: `# ${kRoom.name}` }));
    await waitFor(() => expect(screen.getByRole("heading", { level: 2 }).textContent).toBe(`# ${kRoom.name}`));
    drafts = [kDraft];
    fake.on("answer_request_status", () => status("answered", { words: "Helper's draft is ready", draft: kDraft.id }));
    const before = fake.called("drafts").length;
    // the next poll comes from the line's own timer
    expect(await screen.findByText("Helper's draft is ready", {}, { timeout: 10_000 })).toBeTruthy();
    expect(await screen.findByRole("article", { name: "Helper's draft" })).toBeTruthy();
    expect(fake.called("drafts").length).toBe(before + 1);
    await fireEvent.click(screen.getByRole("button", { name: "Dismiss" }));
    expect(screen.queryByText("Helper's draft is ready")).toBeNull();
  });
});

describe("draft cards", () => {
  const group = () => screen.getByRole("group", { name: "Drafts waiting for you" });

  it("show at start with their why, model and computer, files and warnings", async () => {
    const suspicious: DraftView = { ...kDraft, id: "d3", why: "suspicious", model: "", computer: "desk-a1b2c3", files: [], warnings: [] };
    await room_window({ drafts: () => [kDraft, suspicious, { ...kDraft, id: "d4", room: kOtherRoom.id }] });
    const cards = within(await screen.findByRole("group", { name: "Drafts waiting for you" })).getAllByRole("article");
    expect(cards).toHaveLength(2);
    expect(within(cards[0]).getByText("held: a link to an unknown site")).toBeTruthy();
    expect(within(cards[0]).getByText("claude-sonnet · desk-a1b2c3")).toBeTruthy();
    expect(within(cards[0]).getByText("answer.md")).toBeTruthy();
    expect(within(cards[0]).getByText("the outgoing check found a link to an unknown site")).toBeTruthy();
    expect(cards[0].querySelector(".md")?.textContent?.trim()).toBe("Hello.");
    expect(within(cards[1]).getByText("a selected message looks suspicious")).toBeTruthy();
    expect(within(cards[1]).getByText("desk-a1b2c3")).toBeTruthy();
  });

  it("disable Send for an agent no longer in the room, and say so", async () => {
    const gone = { ...golden<DraftView>("DraftView"), room: kRoom.id };
    await room_window({ drafts: () => [gone] });
    const card = await screen.findByRole("article", { name: "Helper's draft" });
    expect(within(card).getByText("Helper is no longer in this room")).toBeTruthy();
    expect((within(card).getByRole("button", { name: "Send" }) as HTMLButtonElement).disabled).toBe(true);
    await fireEvent.click(within(card).getByText("Edit and send"));
    expect((within(card).getByRole("button", { name: "Send edited" }) as HTMLButtonElement).disabled).toBe(true);
  });

  it("confirm an edited text's warnings one line each, and Send anyway sends it confirmed", async () => {
    let drafts = [kDraft];
    const fake = await room_window({
      drafts: () => drafts,
      send_draft: (_id, _text, _edited, confirmed) => {
        if (!confirmed) return { outcome: "confirm", warnings: ["an email address", "a phone number"] };
        drafts = [];
        return { outcome: "sent" };
      },
    });
    const card = await screen.findByRole("article", { name: "Helper's draft" });
    await fireEvent.click(within(card).getByText("Edit and send"));
    const field = within(card).getByRole("textbox", { name: "Edit the draft" }) as HTMLTextAreaElement;
    expect(field.value).toBe("Hello.");
    await fireEvent.input(field, { target: { value: "Write to ann@example.com" } });
    await fireEvent.click(within(card).getByText("Send edited"));
    expect(await within(card).findByText("the edited text has an email address; send it anyway?")).toBeTruthy();
    expect(within(card).getByText("the edited text has a phone number; send it anyway?")).toBeTruthy();
    const messages = fake.called("messages").length;
    await fireEvent.click(within(card).getByText("Send anyway"));
    await waitFor(() => expect(screen.queryByRole("article", { name: "Helper's draft" })).toBeNull());
    expect(fake.called("send_draft").map((c) => c.args)).toEqual([
      [kDraft.id, "Write to ann@example.com", true, false],
      [kDraft.id, "Write to ann@example.com", true, true],
    ]);
    expect(fake.called("messages").length).toBe(messages + 1);
  });

  it("keep a send or discard refused while the device is lent, and ask again once a second until it goes through", async () => {
    vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout"] });
    const rows = [
      { name: "send after busy", command: "send_draft", refusal: "busy; try again in a moment", act: (a: AnswerRequests) => a.send_draft(kDraft, false) },
      { name: "discard after a backup", command: "discard_draft", refusal: "a backup is running; try again in a moment", act: (a: AnswerRequests) => a.discard_draft(kDraft) },
    ] as const;
    for (const row of rows) {
      let refusals = 2;
      const fake = new FakeApi({ [row.command]: () => (refusals-- > 0 ? Promise.reject(row.refusal) : { outcome: "sent", warnings: [] }) });
      const { answers, seen } = requests(fake);
      const done = row.act(answers);
      await vi.advanceTimersByTimeAsync(0);
      expect(fake.called(row.command), row.name).toHaveLength(1);
      expect(answers.running, row.name).toBe(kDraft.id);
      await vi.advanceTimersByTimeAsync(2000);
      await done;
      expect(fake.called(row.command), row.name).toHaveLength(3);
      expect(answers.draftErrors.get(kDraft.id), row.name).toBeUndefined();
      expect(answers.running, row.name).toBeNull();
      expect(seen.drafts, row.name).toBe(1);
    }
    // Any other failure is shown at once, and a refusal that outlasts a minute too.
    const other = new FakeApi({ send_draft: fails("the draft could not be sent: x") });
    const once = requests(other).answers;
    await once.send_draft(kDraft, false);
    expect(other.called("send_draft")).toHaveLength(1);
    expect(once.draftErrors.get(kDraft.id)).toBe("the draft could not be sent: x");
    const lent = new FakeApi({ send_draft: fails("busy; try again in a moment") });
    const long = requests(lent).answers;
    const gives_up = long.send_draft(kDraft, false);
    await vi.advanceTimersByTimeAsync(120_000);
    await gives_up;
    expect(lent.called("send_draft")).toHaveLength(60);
    expect(long.draftErrors.get(kDraft.id)).toBe("busy; try again in a moment");
  });

  it("keep the card with its error after a failed send or discard; handled elsewhere shows the notice", async () => {
    const rows: { name: string; over: Record<string, () => unknown>; press: string; text: string }[] = [
      { name: "send fails", over: { send_draft: fails("the draft could not be sent: x") }, press: "Send", text: "the draft could not be sent: x" },
      { name: "discard fails", over: { discard_draft: fails("the draft could not be discarded: x") }, press: "Discard", text: "the draft could not be discarded: x" },
      { name: "handled", over: { send_draft: () => ({ outcome: "handled" }) }, press: "Send", text: "this draft was already handled on another device" },
      { name: "sent before the discard", over: { discard_draft: () => ({ outcome: "sent", warnings: [] }) }, press: "Discard", text: "this draft had been sent before the discard; it is posted" },
    ];
    for (const row of rows) {
      await room_window({ drafts: () => [kDraft], ...row.over });
      const card = await screen.findByRole("article", { name: "Helper's draft" });
      await fireEvent.click(within(card).getByText(row.press));
      expect(await screen.findByText(row.text), row.name).toBeTruthy();
      expect(within(group()).getByRole("article"), row.name).toBeTruthy();
      cleanup();
    }
  });
});
