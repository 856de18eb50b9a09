// The agents of the open room as the members panel manages them: adding and
// removing one's own, barring a member's, one agent's settings in the room,
// the room's guard rails for all agents, and letting paused agents go on.
import { SvelteSet } from "svelte/reactivity";

import { failure_text } from "./banners.svelte";
import type { FrontendApi } from "./bridge";
import type { AgentInRoomSettings, AgentSummary, Answers, Reacts, RoomAgentView } from "./rows";

export const kReactChoices: { value: Reacts; label: string }[] = [
  { value: "click", label: "only when I pick a message for it" },
  { value: "mine", label: "when one of my own devices mentions it" },
  { value: "anyone", label: "when anyone mentions it" },
  { value: "every", label: "every new message" },
];

export const kAnswerChoices: { value: Answers; label: string }[] = [
  { value: "review", label: "wait for my review" },
  { value: "own", label: "post on their own" },
];

export type FilesRule = "review" | "never" | "own";

export const kFilesChoices: { value: FilesRule; label: string }[] = [
  { value: "review", label: "only in a post I review" },
  { value: "never", label: "never" },
  { value: "own", label: "allowed in posts on their own" },
];

export const kCeilingError = "the ceiling is a whole number from 1 to 600, or empty for none";
export const kPausedAt = 10;

// The ceiling field as sent: null for none, a whole number from 1 to 600, or
// undefined when the text is neither.
export function read_ceiling(field: string): number | null | undefined {
  const text = field.trim();
  if (text === "") return null;
  const n = Number(text);
  return Number.isInteger(n) && n >= 1 && n <= 600 ? n : undefined;
}

// The person's agents that "Add my agent" offers: not in the room, or in it
// without their keys.
export function addable_agents(mine: readonly AgentSummary[], inRoom: readonly RoomAgentView[]): AgentSummary[] {
  return mine.filter((a) => {
    const here = inRoom.find((r) => r.id === a.id);
    return here === undefined || here.missingKeys;
  });
}

// What the open room tells of the person's own agents' runs on this
// computer: a run going on past its usual time, and why the last one an
// agent started on its own did not answer.
export interface AgentRunLine {
  agent: string;
  text: string;
  failed: boolean;
}

export function agent_run_lines(agents: readonly RoomAgentView[], now: number): AgentRunLine[] {
  const lines: AgentRunLine[] = [];
  for (const a of agents) {
    if (!a.owner) continue;
    if (a.stillAnsweringAt !== undefined && now >= a.stillAnsweringAt)
      lines.push({ agent: a.id, text: `${a.name} is still answering…`, failed: false });
    if (a.runFailed) lines.push({ agent: a.id, text: a.runFailed, failed: true });
  }
  return lines;
}

// The next moment after `now` at which a run line starts to show; null when none will.
export function next_run_line_at(agents: readonly RoomAgentView[], now: number): number | null {
  let next: number | null = null;
  for (const a of agents) {
    const at = a.owner ? a.stillAnsweringAt : undefined;
    if (at !== undefined && at > now && (next === null || at < next)) next = at;
  }
  return next;
}

export class RoomAgents {
  // add, remove and allowed share it
  busy = $state(false);
  // "<agent id>\n<code>" of each warning whose reason shows
  readonly shownReasons = new SvelteSet<string>();

  settingsFor = $state<string | null>(null);
  settings = $state.raw<AgentInRoomSettings | null>(null);
  reacts = $state<Reacts>("mine");
  answers = $state<Answers>("review");
  files = $state(true);
  settingsError = $state("");
  settingsSaving = $state(false);

  ceilingField = $state("");
  guardError = $state("");
  guardSaving = $state(false);

  resuming = $state(false);

  constructor(private readonly api: FrontendApi) {}

  // Returns whether the reason now shows.
  toggle_reason(agent: string, code: string): boolean {
    const key = `${agent}\n${code}`;
    if (this.shownReasons.has(key)) {
      this.shownReasons.delete(key);
      return false;
    }
    this.shownReasons.add(key);
    return true;
  }

  reason_shown(agent: string, code: string): boolean {
    return this.shownReasons.has(`${agent}\n${code}`);
  }

  // Runs one agent action, then reloads the room's members (and so its
  // agents); the failure goes to the agents' error line.
  async run_action(
    action: () => Promise<unknown>,
    reload: () => Promise<void>,
    setError: (text: string) => void,
  ): Promise<void> {
    this.busy = true;
    try {
      await action();
      await reload();
      setError("");
    } catch (e) {
      setError(failure_text(e));
    } finally {
      this.busy = false;
    }
  }

  close_settings(): void {
    this.settingsFor = null;
    this.settings = null;
  }

  async toggle_settings(room: string | null, agent: string): Promise<void> {
    if (this.settingsFor === agent) {
      this.close_settings();
      return;
    }
    if (room === null) return;
    this.settingsFor = agent;
    this.settings = null;
    this.settingsError = "";
    try {
      const loaded = await this.api.agentRoomSettings(agent, room);
      // a later opening (or closing) owns the block now
      if (this.settingsFor !== agent) return;
      this.show_settings(loaded);
    } catch (e) {
      if (this.settingsFor === agent) this.settingsError = failure_text(e);
    }
  }

  private show_settings(loaded: AgentInRoomSettings): void {
    this.settings = loaded;
    this.reacts = loaded.react;
    this.answers = loaded.answers;
    this.files = loaded.files;
  }

  async save_settings(room: string | null, reload: () => Promise<void>): Promise<void> {
    const agent = this.settingsFor;
    if (room === null || agent === null) return;
    this.settingsSaving = true;
    this.settingsError = "";
    try {
      const saved = await this.api.setAgentRoom(agent, room, this.reacts, this.answers, this.files);
      if (this.settingsFor === agent) this.settings = saved;
      await reload();
    } catch (e) {
      this.settingsError = failure_text(e);
    } finally {
      this.settingsSaving = false;
    }
  }

  private async guard(step: () => Promise<unknown>, reloadRights: () => Promise<void>): Promise<boolean> {
    this.guardSaving = true;
    this.guardError = "";
    try {
      await step();
      await reloadRights();
      return true;
    } catch (e) {
      this.guardError = failure_text(e);
      return false;
    } finally {
      this.guardSaving = false;
    }
  }

  async save_ceiling(room: string | null, reloadRights: () => Promise<void>): Promise<void> {
    if (room === null) return;
    const ceiling = read_ceiling(this.ceilingField);
    if (ceiling === undefined) {
      this.guardError = kCeilingError;
      return;
    }
    if (await this.guard(() => this.api.setAgentCeiling(room, ceiling), reloadRights)) this.ceilingField = "";
  }

  async set_suspicious(room: string | null, off: boolean, reloadRights: () => Promise<void>): Promise<void> {
    if (room === null) return;
    await this.guard(() => this.api.setSuspicious(room, off), reloadRights);
  }

  async set_files(room: string | null, rule: FilesRule, reloadRights: () => Promise<void>): Promise<void> {
    if (room === null) return;
    await this.guard(() => this.api.setAgentFiles(room, rule), reloadRights);
  }

  // Another room opens: its agents' settings are not this room's.
  reset(): void {
    this.close_settings();
    this.settingsError = "";
    this.ceilingField = "";
    this.guardError = "";
  }
}
