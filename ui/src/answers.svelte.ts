// Asking one's own agent to answer picked messages, following each request
// until its answer arrives, and reviewing the drafts the answers became.
import { SvelteMap } from "svelte/reactivity";

import { failure_text, kLentRefusal, kLentRetries, kLentRetryMs } from "./banners.svelte";
import type { FrontendApi } from "./bridge";
import type { AgentSummary, AnswerRequestStatus, DraftView, RoomAgentView } from "./rows";

export const kMaxPicked = 50;
export const kTooMany = "select at most 50 messages";
export const kNoAgent = "you have no agent in this room; set one up on this computer first";
export const kHandledElsewhere = "this draft was already handled on another device";
export const kSentBeforeDiscard = "this draft had been sent before the discard; it is posted";
export const kPollMs = 1500;

export type AnswerMode = "review" | "own";

export interface AnswerRequestLine {
  request: string;
  agent: string;
  agentName: string;
  messages: string[];
  view: AnswerRequestStatus | null;
  error: string;
}

// What the answers need from the rest of the window.
export interface AnswersHost {
  room(): string | null;
  roomAgents(): readonly RoomAgentView[];
  myAgents(): readonly AgentSummary[];
  drafts(): readonly DraftView[];
  load_drafts(): Promise<void>;
  reload_messages(): Promise<void>;
}

function has_post(view: AnswerRequestStatus): boolean {
  return view.posted !== undefined;
}

function names_draft(view: AnswerRequestStatus): boolean {
  return view.draft !== undefined && view.draft !== "";
}

export class AnswerRequests {
  selecting = $state(false);
  picked = $state<string[]>([]);
  chooser = $state.raw<{ messages: string[]; mode: AnswerMode } | null>(null);
  sending = $state(false);
  selectError = $state("");
  lines = $state<AnswerRequestLine[]>([]);
  private readonly timers = new Map<string, ReturnType<typeof setTimeout>>();
  private stopped = false;

  draftNotice = $state("");
  editing = $state<string | null>(null);
  readonly edited = new SvelteMap<string, string>();
  readonly confirms = new SvelteMap<string, string[]>();
  readonly draftErrors = new SvelteMap<string, string>();
  running = $state<string | null>(null);

  constructor(
    private readonly api: FrontendApi,
    private readonly host: AnswersHost,
  ) {}

  // The person's own agents in the open room.
  get ownAgents(): RoomAgentView[] {
    return this.host.roomAgents().filter((a) => a.owner);
  }

  toggle_selecting(): void {
    this.selecting = !this.selecting;
    if (!this.selecting) {
      this.picked = [];
      this.chooser = null;
    }
  }

  tick_message(id: string, on: boolean): void {
    if (!on) {
      this.picked = this.picked.filter((m) => m !== id);
      return;
    }
    if (this.picked.includes(id)) return;
    if (this.picked.length >= kMaxPicked) {
      this.selectError = kTooMany;
      return;
    }
    this.picked = [...this.picked, id];
  }

  clear_picked(): void {
    this.picked = [];
  }

  // Another room opens: its selection and the chooser go; lines stay.
  on_room_opened(): void {
    this.picked = [];
    this.chooser = null;
    this.draftNotice = "";
  }

  async ask_for_answer(messages: string[], mode: AnswerMode): Promise<void> {
    if (this.host.room() === null || messages.length === 0) return;
    if (messages.length > kMaxPicked) {
      this.selectError = kTooMany;
      return;
    }
    const agents = this.ownAgents;
    if (agents.length === 0) {
      this.selectError = kNoAgent;
      return;
    }
    if (agents.length > 1) {
      this.chooser = { messages: [...messages], mode };
      return;
    }
    await this.send_answer_request(agents[0].id, messages, mode);
  }

  private agent_name(agent: string): string {
    return (
      this.host.roomAgents().find((a) => a.id === agent)?.name ??
      this.host.myAgents().find((a) => a.id === agent)?.name ??
      "your agent"
    );
  }

  async send_answer_request(agent: string, messages: string[], mode: AnswerMode): Promise<void> {
    const room = this.host.room();
    if (room === null) return;
    if (messages.length > kMaxPicked) {
      this.selectError = kTooMany;
      return;
    }
    this.sending = true;
    this.selectError = "";
    this.chooser = null;
    try {
      const request = await this.api.requestAnswer(room, agent, [...messages], mode);
      this.lines.push({
        request,
        agent,
        agentName: this.agent_name(agent),
        messages: [...messages],
        view: null,
        error: "",
      });
      void this.poll(request);
    } catch (e) {
      this.selectError = failure_text(e);
    } finally {
      this.sending = false;
    }
  }

  private line(request: string): AnswerRequestLine | undefined {
    return this.lines.find((l) => l.request === request);
  }

  private stop_timer(request: string): void {
    const timer = this.timers.get(request);
    if (timer !== undefined) clearTimeout(timer);
    this.timers.delete(request);
  }

  async poll(request: string): Promise<void> {
    const asked = this.line(request);
    if (asked === undefined) return;
    this.stop_timer(request);
    let view: AnswerRequestStatus;
    try {
      view = await this.api.answerRequestStatus(asked.agent, request);
    } catch (e) {
      const line = this.line(request);
      if (line !== undefined) line.error = failure_text(e);
      return;
    }
    // dismissed meanwhile: the answer is dropped
    const line = this.line(request);
    if (line === undefined || this.stopped) return;
    line.view = view;
    line.error = "";
    if (view.state === "waiting" || view.state === "taken") {
      this.timers.set(
        request,
        setTimeout(() => void this.poll(request), kPollMs),
      );
      return;
    }
    if (view.state !== "answered" || !(names_draft(view) || has_post(view))) return;
    await this.host.load_drafts();
    if (has_post(view) && this.host.room() !== null) {
      try {
        await this.host.reload_messages();
      } catch (e) {
        line.error = failure_text(e);
      }
    }
  }

  // The window goes: no line polls on.
  stop_all(): void {
    this.stopped = true;
    for (const request of [...this.timers.keys()]) this.stop_timer(request);
  }

  dismiss(request: string): void {
    this.stop_timer(request);
    this.lines = this.lines.filter((l) => l.request !== request);
  }

  line_text(line: AnswerRequestLine): string {
    if (line.error !== "") return line.error;
    if (line.view !== null) return line.view.words;
    return `asking ${line.agentName}…`;
  }

  // drafts

  room_drafts(): DraftView[] {
    const room = this.host.room();
    return this.host.drafts().filter((d) => d.room === room);
  }

  start_edit(draft: DraftView): void {
    this.edited.set(draft.id, draft.text);
    this.confirms.delete(draft.id);
    this.editing = draft.id;
  }

  cancel_edit(): void {
    this.editing = null;
  }

  private async poll_lines_of(draft: string): Promise<void> {
    const lines = this.lines.filter((l) => l.view?.draft === draft).map((l) => l.request);
    for (const request of lines) await this.poll(request);
  }

  // The drafts pass and other short jobs lend the device for a moment and the
  // shell refuses at once meanwhile: the person's action is kept and asked
  // again once the job has ended, instead of failing on the card.
  private async while_lent<T>(act: () => Promise<T>): Promise<T> {
    for (let tries = 0; ; ++tries) {
      try {
        return await act();
      } catch (e) {
        if (this.stopped || tries + 1 >= kLentRetries || !kLentRefusal.test(failure_text(e))) throw e;
        await new Promise((done) => setTimeout(done, kLentRetryMs));
      }
    }
  }

  async send_draft(draft: DraftView, edited: boolean, confirmed = false): Promise<void> {
    const text = edited ? (this.edited.get(draft.id) ?? draft.text) : draft.text;
    this.running = draft.id;
    this.draftErrors.delete(draft.id);
    try {
      const answer = await this.while_lent(() => this.api.sendDraft(draft.id, text, edited, confirmed));
      if (answer.outcome === "confirm") {
        this.confirms.set(draft.id, answer.warnings);
        return;
      }
      this.confirms.delete(draft.id);
      this.draftNotice = answer.outcome === "handled" ? kHandledElsewhere : "";
      this.editing = null;
      await this.host.load_drafts();
      await this.host.reload_messages();
      await this.poll_lines_of(draft.id);
    } catch (e) {
      this.draftErrors.set(draft.id, failure_text(e));
    } finally {
      this.running = null;
    }
  }

  async discard_draft(draft: DraftView): Promise<void> {
    this.running = draft.id;
    this.draftErrors.delete(draft.id);
    try {
      const answer = await this.while_lent(() => this.api.discardDraft(draft.id));
      // an earlier send whose answer was lost had gone through: it is posted now
      this.draftNotice = answer?.outcome === "sent" ? kSentBeforeDiscard : "";
      await this.host.load_drafts();
      if (answer?.outcome === "sent") await this.host.reload_messages();
      await this.poll_lines_of(draft.id);
    } catch (e) {
      this.draftErrors.set(draft.id, failure_text(e));
    } finally {
      this.running = null;
    }
  }
}
