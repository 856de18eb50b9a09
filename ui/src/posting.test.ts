// @vitest-environment node
import { describe, expect, it } from "vitest";

import { golden } from "../tests/unit/golden";
import { kPostingPrefix, type PostingAuthor, posting_row } from "./posting";
import type { MessageView } from "./rows";

const kMessage = golden<MessageView>("MessageView");
const kOwn: MessageView = { ...kMessage, id: "own1", author: "Ann Lee", authorNickname: "ann.204", mine: true, ownDevice: true };
const kMe: PostingAuthor = { name: "Ann in this room", handle: "ann.204" };

describe("posting_row", () => {
  const rows: {
    name: string;
    shown: MessageView[];
    me: PostingAuthor | null;
    author: { author: string; authorNickname?: string } | null;
  }[] = [
    { name: "drawn like this device's newest post", shown: [kOwn, kMessage], me: kMe, author: { author: "Ann Lee", authorNickname: "ann.204" } },
    // the person has not posted here yet: the card still shows, with the members' name for them
    { name: "a room without an own post", shown: [kMessage], me: kMe, author: { author: "Ann in this room", authorNickname: "ann.204" } },
    { name: "an empty room", shown: [], me: { name: "Ann" }, author: { author: "Ann" } },
    // a post of another of the person's devices, or a card still shown, is no model
    {
      name: "only another device's post and an earlier card",
      shown: [{ ...kOwn, ownDevice: false, author: "elsewhere" }, { ...kOwn, id: `${kPostingPrefix}1`, author: "card" }],
      me: kMe,
      author: { author: "Ann in this room", authorNickname: "ann.204" },
    },
    { name: "nobody to name", shown: [kMessage], me: null, author: null },
  ];
  for (const row of rows) {
    it(row.name, () => {
      const card = posting_row(row.shown, "on its way", 7, row.me);
      if (row.author === null) {
        expect(card).toBeNull();
        return;
      }
      expect(card).toMatchObject({
        id: `${kPostingPrefix}7`,
        kind: "message",
        text: "on its way",
        mine: true,
        ownDevice: true,
        delivery: "waiting",
        ...row.author,
      });
      if (row.author.authorNickname === undefined) expect(card?.authorNickname).toBeUndefined();
    });
  }
});
