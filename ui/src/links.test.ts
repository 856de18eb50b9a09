// @vitest-environment node
import { describe, expect, it } from "vitest";

import { describe_link, find_markdown_file, kHiddenHost, kLookAlike } from "./links";
import type { MessageFileView, MessageView } from "./rows";

describe("describe_link", () => {
  const rows: { name: string; link: string; host: string; address: string; warnings: string[] }[] = [
    { name: "a port", link: "https://shop.test:8443/a", host: "shop.test:8443", address: "https://shop.test:8443/a", warnings: [] },
    { name: "the default port hidden", link: "https://shop.test:443/", host: "shop.test", address: "https://shop.test:443/", warnings: [] },
    { name: "http's default port hidden", link: "http://shop.test:80", host: "shop.test", address: "http://shop.test:80", warnings: [] },
    { name: "user information", link: "https://bank.test@evil.test/", host: "evil.test", address: "https://bank.test@evil.test/", warnings: [kHiddenHost] },
    { name: "a password alone", link: "https://:pw@evil.test/", host: "evil.test", address: "https://:pw@evil.test/", warnings: [kHiddenHost] },
    { name: "an xn-- host", link: "https://xn--e1awd7f.test/", host: "xn--e1awd7f.test", address: "https://xn--e1awd7f.test/", warnings: [kLookAlike] },
    // the parser writes a non-ASCII host in its xn-- form
    { name: "letters outside ASCII", link: "https://аpple.test/", host: "xn--pple-43d.test", address: "https://аpple.test/", warnings: [kLookAlike] },
    { name: "an upper-case XN-- label", link: "https://a.XN--E1AWD7F.test/", host: "a.xn--e1awd7f.test", address: "https://a.XN--E1AWD7F.test/", warnings: [kLookAlike] },
    { name: "both warnings in order", link: " https://user@xn--e1awd7f.test/ ", host: "xn--e1awd7f.test", address: "https://user@xn--e1awd7f.test/", warnings: [kHiddenHost, kLookAlike] },
    { name: "a mailto without a host line", link: "MAILTO:ann@xn--e1awd7f.test", host: "", address: "ann@xn--e1awd7f.test", warnings: [] },
    { name: "not an absolute address", link: "not a url", host: "", address: "not a url", warnings: [] },
  ];
  for (const row of rows) {
    it(row.name, () => {
      expect(describe_link(row.link)).toEqual({ host: row.host, address: row.address, warnings: row.warnings });
    });
  }
});

describe("find_markdown_file", () => {
  const file = (index: number, name: string, kind: MessageFileView["kind"] = "md"): MessageFileView => ({
    index,
    name,
    size: 10,
    kind,
    state: "kept",
  });
  const message = (id: string, files: MessageFileView[]) => ({ id, files }) as MessageView;
  const messages = [
    message("m1", [file(0, "notes.txt", "file"), file(1, "Plan.md")]),
    message("m2", [file(0, "plan.md"), file(1, "a%20b.md")]),
    // the same name again: the earlier one wins
    message("m3", [file(0, "plan.md")]),
    message("m4", [file(0, "photo.md", "photo")]),
  ];
  const rows: { name: string; link: string; want: [string, number] | null }[] = [
    { name: "the plain name", link: "plan.md", want: ["m2", 0] },
    { name: "a query after the name", link: "plan.md?x=1#top", want: ["m2", 0] },
    { name: "a fragment after the name", link: "plan.md#part-2", want: ["m2", 0] },
    { name: "folders before the name", link: "docs/old/plan.md", want: ["m2", 0] },
    { name: "letter case counts", link: "PLAN.md", want: null },
    { name: "the other case is its own file", link: "Plan.md", want: ["m1", 1] },
    { name: "percent escapes are not decoded", link: "a%20b.md", want: ["m2", 1] },
    { name: "a fragment alone", link: "#top", want: null },
    { name: "only files of kind md", link: "photo.md", want: null },
    { name: "an absolute address", link: "https://x.test/plan.md", want: null },
  ];
  for (const row of rows) {
    it(row.name, () => {
      const found = find_markdown_file(row.link, "room1", messages);
      expect(found && [found.message, found.index]).toEqual(row.want);
      if (found) expect(found.room).toBe("room1");
    });
  }

  it("finds nothing while no room is open", () => {
    expect(find_markdown_file("plan.md", null, messages)).toBeNull();
  });
});
