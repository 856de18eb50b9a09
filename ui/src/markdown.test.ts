// @vitest-environment node
import { describe, expect, it } from "vitest";

import {
  escape_html,
  escape_mention_label,
  is_relative_link,
  is_safe_link,
  mention_index,
  type MentionTable,
  number_mentions,
  render_cache_bytes,
  render_markdown,
  render_markdown_cached,
  RenderCache,
  kRenderCacheBytes,
} from "./markdown";

const kBadgeTable: MentionTable = new Map([[2, { name: "Bo Lind", nickname: "bo.311", me: true }]]);

describe("render_markdown", () => {
  const kLongStart = "https://example.org/";
  const rows: { name: string; text: string; table?: MentionTable; html: string }[] = [
    {
      name: "a scheme other than http, https, mailto or mention stays source text",
      text: "[x](ftp://host/f) and ![p](data:image/png;base64,AAAA)",
      html: "<p>[x](ftp://host/f) and ![p](data:image/png;base64,AAAA)</p>\n",
    },
    {
      name: "a javascript link stays text",
      text: "[x](javascript:alert(1))",
      html: "<p>[x](javascript:alert(1))</p>\n",
    },
    {
      name: "a bare https link gets its address as title",
      text: "see https://example.org/a?b=1 now",
      html: '<p>see <a href="https://example.org/a?b=1" title="https://example.org/a?b=1">https://example.org/a?b=1</a> now</p>\n',
    },
    {
      name: "a written title is replaced by the address",
      text: '[x](https://example.org "other")',
      html: '<p><a href="https://example.org" title="https://example.org">x</a></p>\n',
    },
    { name: "a bare host stays text", text: "go to example.org or www.example.org", html: "<p>go to example.org or www.example.org</p>\n" },
    {
      name: "a bare e-mail becomes a mailto link",
      text: "write ann@example.org",
      html: '<p>write <a href="mailto:ann@example.org" title="mailto:ann@example.org">ann@example.org</a></p>\n',
    },
    { name: "an HTML tag shows as text", text: "<b>bold</b>", html: "<p>&lt;b&gt;bold&lt;/b&gt;</p>\n" },
    { name: "a soft break stays in the paragraph", text: "one\ntwo", html: "<p>one\ntwo</p>\n" },
    { name: "a blank line makes paragraphs", text: "one\n\ntwo", html: "<p>one</p>\n<p>two</p>\n" },
    {
      name: "an image is a button, never a picture",
      text: "![a *cat*](https://example.org/c.png)",
      html: '<p><button type="button" class="md-image" title="https://example.org/c.png">image: a cat — show</button></p>\n',
    },
    {
      name: "an image without description names its address",
      text: "![](https://example.org/c.png)",
      html: '<p><button type="button" class="md-image" title="https://example.org/c.png">image: https://example.org/c.png — show</button></p>\n',
    },
    {
      name: "mention:0 is mention 0",
      text: "[@Ann](mention:0)",
      table: new Map([[0, { name: "Ann", me: false }]]),
      html: '<p><span class="mention" data-me="0">@Ann</span></p>\n',
    },
    { name: "mention:07 is refused", text: "[@A](mention:07)", html: "<p>[@A](mention:07)</p>\n" },
    { name: "mention:-1 is refused", text: "[@A](mention:-1)", html: "<p>[@A](mention:-1)</p>\n" },
    { name: "mention: 3 is refused in a text", text: "[@A](<mention: 3>)", html: "<p>[@A](&lt;mention: 3&gt;)</p>\n" },
    {
      name: "a badge shows the table's name, nickname and data-me",
      text: "hi [@someone else](mention:2)!",
      table: kBadgeTable,
      html: '<p>hi <span class="mention" data-me="1">@Bo Lind <span class="mention-nick">bo.311</span></span>!</p>\n',
    },
    {
      name: "without a table the label stays as written",
      text: "hi [@someone else](mention:2)!",
      html: "<p>hi @someone else!</p>\n",
    },
    {
      name: "a name with angle brackets is escaped",
      text: "[@x](mention:0)",
      table: new Map([[0, { name: "<img src=x onerror=alert(1)>", nickname: "a<b>.123", me: false }]]),
      html: '<p><span class="mention" data-me="0">@&lt;img src=x onerror=alert(1)&gt; <span class="mention-nick">a&lt;b&gt;.123</span></span></p>\n',
    },
    {
      name: "a userinfo address is not detected",
      text: "at https://user:pw@example.org/x",
      html: "<p>at https://user:pw@example.org/x</p>\n",
    },
    {
      name: "a protocol-relative address stays text",
      text: "[x](//evil.example/a)",
      html: "<p>[x](//evil.example/a)</p>\n",
    },
  ];
  for (const row of rows) {
    it(row.name, () => {
      expect(render_markdown(row.text, row.table)).toBe(row.html);
    });
  }

  it("detects an address of 10,000 characters and not one of 10,001", () => {
    const at = (n: number) => `${kLongStart}${"a".repeat(n - kLongStart.length)}`;
    expect(render_markdown(`see ${at(10_000)}`).includes("<a href=")).toBe(true);
    expect(render_markdown(`see ${at(10_001)}`).includes("<a href=")).toBe(false);
  });

  it("caches by text and table together", () => {
    const text = "[@x](mention:2)";
    expect(render_markdown_cached(text)).toBe("<p>@x</p>\n");
    expect(render_markdown_cached(text, kBadgeTable)).toContain('data-me="1"');
    expect(render_markdown_cached(text)).toBe("<p>@x</p>\n");
  });

  it("keeps the page's cache within its bytes however few texts fill it", () => {
    // 40 texts of 200,000 characters: far fewer entries than any count limit, far more bytes than the budget
    for (let i = 0; i < 40; i++) render_markdown_cached(`${i} ${"word ".repeat(40_000)}`);
    expect(render_cache_bytes()).toBeGreaterThan(kRenderCacheBytes / 2);
    expect(render_cache_bytes()).toBeLessThanOrEqual(kRenderCacheBytes);
  });
});

describe("RenderCache", () => {
  // key "k<n>" and markup of 46 units: 2 × (2 + 46) = 96 bytes an entry
  const html = (n: number) => `<p>${String(n).padStart(39, "-")}</p>`;

  it("lets the least recently used go first when the bytes run out", () => {
    const cache = new RenderCache(300);
    for (const n of [1, 2, 3]) cache.put(`k${n}`, html(n));
    expect(cache.bytes).toBe(288);
    expect(cache.get("k1")).toBe(html(1));
    cache.put("k4", html(4));
    // k2 was the least recently used; k1 was read again
    expect(cache.get("k2")).toBeUndefined();
    expect([cache.get("k1"), cache.get("k3"), cache.get("k4")]).toEqual([html(1), html(3), html(4)]);
    expect(cache.bytes).toBe(288);
  });

  it("counts a replaced entry once and keeps nothing larger than the budget", () => {
    const cache = new RenderCache(300);
    cache.put("k1", html(1));
    cache.put("k1", html(2));
    expect([cache.size, cache.bytes, cache.get("k1")]).toEqual([1, 96, html(2)]);
    cache.put("big", "x".repeat(200));
    expect([cache.get("big"), cache.get("k1"), cache.bytes]).toEqual([undefined, html(2), 96]);
  });
});

describe("link tests", () => {
  const rows: { address: string; relative: boolean; safe: boolean }[] = [
    { address: "notes.md", relative: true, safe: true },
    { address: "docs/plan/notes.md", relative: true, safe: true },
    { address: "#part", relative: true, safe: true },
    { address: "my notes.md", relative: true, safe: true },
    { address: "/etc/passwd", relative: false, safe: false },
    { address: "//evil.example", relative: false, safe: false },
    { address: "a\\b.md", relative: false, safe: false },
    { address: "a%5Cb.md", relative: false, safe: false },
    { address: "c:notes.md", relative: false, safe: false },
    { address: "", relative: false, safe: false },
    { address: "java\tscript:alert(1)", relative: false, safe: false },
    { address: "https://example.org", relative: false, safe: true },
    { address: "HTTP://example.org", relative: false, safe: true },
    { address: "mailto:a@example.org", relative: false, safe: true },
    { address: "http://", relative: false, safe: false },
    { address: "ftp://example.org", relative: false, safe: false },
    { address: "mention:1", relative: false, safe: false },
  ];
  for (const row of rows) {
    it(JSON.stringify(row.address), () => {
      expect(is_relative_link(row.address)).toBe(row.relative);
      expect(is_safe_link(row.address)).toBe(row.safe);
    });
  }
});

describe("mention_index", () => {
  const rows: { address: string; n: number | null }[] = [
    { address: "mention:0", n: 0 },
    { address: "mention:12", n: 12 },
    { address: "mention:07", n: null },
    { address: "mention:-1", n: null },
    { address: "mention: 3", n: 3 },
    { address: "mention:9007199254740991", n: 9007199254740991 },
    { address: "mention:9007199254740992", n: null },
    { address: "mention:", n: null },
    { address: "mention:1x", n: null },
  ];
  for (const row of rows) {
    it(row.address, () => expect(mention_index(row.address)).toBe(row.n));
  }
});

describe("text helpers", () => {
  it("escape_html escapes the five characters", () => {
    expect(escape_html(`<a href="x" title='y'>&</a>`)).toBe(
      "&lt;a href=&quot;x&quot; title=&#39;y&#39;&gt;&amp;&lt;/a&gt;",
    );
  });

  it("escape_mention_label uses full-width brackets only", () => {
    expect(escape_mention_label("Ann [x] (y) \\ z!")).toBe("Ann ［x］ （y） ＼ z!");
  });

  const rows: { name: string; text: string; table: [number, string][]; out: string; mentions: string[] }[] = [
    {
      name: "3, 1, 3 become 0, 1, 0",
      text: "[@C](mention:3) [@A](mention:1) [@C](mention:3)",
      table: [
        [1, "a.111"],
        [3, "c.333"],
      ],
      out: "[@C](mention:0) [@A](mention:1) [@C](mention:0)",
      mentions: ["c.333", "a.111"],
    },
    {
      name: "9 without a handle stays",
      text: "[@N](mention:9) [@A](mention:1)",
      table: [[1, "a.111"]],
      out: "[@N](mention:9) [@A](mention:0)",
      mentions: ["a.111"],
    },
    {
      name: "01 stays as written",
      text: "[@A](mention:01)",
      table: [[1, "a.111"]],
      out: "[@A](mention:01)",
      mentions: [],
    },
  ];
  for (const row of rows) {
    it(`number_mentions: ${row.name}`, () => {
      expect(number_mentions(row.text, new Map(row.table))).toEqual({ text: row.out, mentions: row.mentions });
    });
  }
});
