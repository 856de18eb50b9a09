// An own post shown in the timeline once the back end has queued it, as the
// back end shows a post that waits ("Sending…"), so that it does not wait for
// the reload after the send: it stands only for a post in the outbox. It
// goes once a reload shows the post itself, or once a reload that started
// after the send answered is in.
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

// Who the card names when the room shows no post of this device yet: this
// person as the room's members list them.
export interface PostingAuthor {
  name: string;
  handle?: string;
}

// The card of a plain text sent from this device, drawn like this device's
// newest post, or with `me` in a room without one; none when neither is known.
export function posting_row(
  shown: readonly MessageView[],
  text: string,
  n: number,
  me: PostingAuthor | null = null,
): MessageView | null {
  let own: MessageView | undefined;
  for (let i = shown.length - 1; i >= 0 && own === undefined; i--) {
    const m = shown[i];
    if (m.kind === "message" && m.mine && m.ownDevice && !m.id.startsWith(kPostingPrefix)) own = m;
  }
  const author = own !== undefined ? { name: own.author, handle: own.authorNickname } : me;
  if (author === null) return null;
  return {
    id: `${kPostingPrefix}${n}`,
    kind: "message",
    author: author.name,
    ...(author.handle === undefined ? {} : { authorNickname: author.handle }),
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
