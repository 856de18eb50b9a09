// An own post shown in the timeline while its send is on its way, as the
// back end shows a post that waits ("Sending…"): the card does not wait for
// the send's answer and the reload after it. It goes once a reload shows the
// post itself, or once a reload that started after the send answered is in,
// also after a failed send, as the outbox may have kept the post.
import type { MessageView } from "./rows";

export const kPostingPrefix = "sending-";

export interface Posting {
  room: string;
  row: MessageView;
  // the ids the room showed when the post was sent
  known: Set<string>;
  // reloads numbered above this one read the post; none before the answer
  answeredAt: number;
}

// The card of a plain text sent from this device, drawn like this device's
// newest post; none without one to draw it like.
export function posting_row(shown: readonly MessageView[], text: string, n: number): MessageView | null {
  let own: MessageView | undefined;
  for (let i = shown.length - 1; i >= 0 && own === undefined; i--) {
    const m = shown[i];
    if (m.kind === "message" && m.mine && m.ownDevice && !m.id.startsWith(kPostingPrefix)) own = m;
  }
  if (own === undefined) return null;
  return {
    id: `${kPostingPrefix}${n}`,
    kind: own.kind,
    author: own.author,
    authorNickname: own.authorNickname,
    text,
    at: Date.now(),
    mine: true,
    ownDevice: true,
    hiddenNewKey: false,
    hiddenSuspicious: false,
    files: [],
    mentions: [],
    delivery: "waiting",
  };
}

// Whether the reload numbered `n` of `room`, answering `fresh`, has the post.
export function posting_read(posting: Posting, room: string, n: number, fresh: readonly MessageView[]): boolean {
  if (room !== posting.room || n > posting.answeredAt) return true;
  return fresh.some((m) => m.mine && m.text === posting.row.text && !posting.known.has(m.id));
}
