// @vitest-environment node
// Written text reaches the page as markup only through Markdown.svelte, which
// renders it with render_markdown; everything else is text nodes.
import { describe, expect, it } from "vitest";

const sources = import.meta.glob(["../../src/**/*.svelte", "../../src/**/*.ts", "!../../src/**/*.test.ts"], {
  eager: true,
  query: "?raw",
  import: "default",
}) as Record<string, string>;

function file_name(path: string): string {
  return path.slice(path.lastIndexOf("/") + 1);
}

describe("the sources", () => {
  it("are found", () => {
    expect(Object.keys(sources).map(file_name)).toEqual(expect.arrayContaining(["Markdown.svelte", "markdown.ts"]));
  });

  it("use {@html} in Markdown.svelte only, on render_markdown's result", () => {
    const users = Object.entries(sources)
      .filter(([, text]) => text.includes("{@html"))
      .map(([path]) => file_name(path));
    expect(users).toEqual(["Markdown.svelte"]);
    const markdown = Object.entries(sources).find(([path]) => file_name(path) === "Markdown.svelte")![1];
    expect(markdown.match(/\{@html [^}]*\}/g)).toEqual(["{@html html}"]);
    expect(markdown).toMatch(/const html = \$derived\(render_markdown_cached\(/);
  });

  it("never write markup through the DOM", () => {
    const writers = Object.entries(sources)
      .filter(([, text]) => /innerHTML|outerHTML|insertAdjacentHTML|document\.write/.test(text))
      .map(([path]) => file_name(path));
    expect(writers).toEqual([]);
  });
});
