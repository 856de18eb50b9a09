// The composer's side of mention links: finding the "@" query at the caret,
// the candidates of the open room, writing a picked link and the preview table.
import { escape_mention_label, type MentionTable } from "./markdown";
import type { MemberView, RoomAgentView } from "./rows";

export interface MentionCandidate {
  handle: string;
  label: string;
  agent: boolean;
}

export interface MentionQuery {
  start: number;
  query: string;
}

const kQueryStops = new Set(["(", ")", "[", "]", "<", ">"]);

export function find_mention_query(text: string, caret: number): MentionQuery | null {
  for (let i = caret - 1; i >= 0; i--) {
    const c = text[i];
    if (/\s/.test(c) || kQueryStops.has(c)) return null;
    if (c === "@") {
      if (i > 0 && !/\s/.test(text[i - 1])) return null;
      return { start: i, query: text.slice(i + 1, caret) };
    }
  }
  return null;
}

export function mention_candidates(members: MemberView[], agents: RoomAgentView[]): MentionCandidate[] {
  const people = members
    .filter((m) => m.handle !== undefined && m.handle !== "")
    .map((m) => ({ handle: m.handle!, label: m.name, agent: false }));
  return [...people, ...agents.map((a) => ({ handle: `agent:${a.id}`, label: a.name, agent: true }))];
}

// People are found by nickname, agents by name.
export function matching_candidates(candidates: MentionCandidate[], query: string): MentionCandidate[] {
  const q = query.toLowerCase();
  if (q === "") return candidates;
  return candidates.filter((c) => (c.agent ? c.label : c.handle).toLowerCase().startsWith(q));
}

export function next_mention_number(table: ReadonlyMap<number, string>): number {
  return table.size === 0 ? 0 : Math.max(...table.keys()) + 1;
}

// The field text with the "@query" before the caret replaced by the link, and the caret after it.
export function write_mention(
  text: string,
  caret: number,
  start: number,
  label: string,
  n: number,
): { text: string; caret: number } {
  const link = `[@${escape_mention_label(label)}](mention:${n})`;
  return { text: text.slice(0, start) + link + text.slice(caret), caret: start + link.length };
}

// Only links still in the text count: a deleted link leaves its number taken but shows no preview.
export function preview_mentions(
  text: string,
  table: ReadonlyMap<number, string>,
  candidates: MentionCandidate[],
): MentionTable {
  const preview = new Map<number, { name: string; nickname?: string; me: boolean }>();
  for (const [n, handle] of table) {
    if (!text.includes(`](mention:${n})`)) continue;
    const candidate = candidates.find((c) => c.handle === handle);
    if (!candidate) continue;
    preview.set(n, { name: candidate.label, nickname: candidate.agent ? undefined : handle, me: false });
  }
  return preview;
}
