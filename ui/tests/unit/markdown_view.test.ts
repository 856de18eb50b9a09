import { render } from "@testing-library/svelte";
import { describe, expect, it } from "vitest";

import Markdown from "../../src/Markdown.svelte";

describe("Markdown.svelte", () => {
  it("takes over clicks on links and image buttons, and leaves other clicks alone", () => {
    const view = render(Markdown, { text: "see https://example.org and ![p](https://example.org/p.png) **now**" });
    const click = (el: Element) => {
      const event = new MouseEvent("click", { bubbles: true, cancelable: true });
      el.dispatchEvent(event);
      return event.defaultPrevented;
    };
    expect(click(view.container.querySelector("a")!)).toBe(true);
    expect(click(view.container.querySelector("button.md-image")!)).toBe(true);
    expect(click(view.container.querySelector("strong")!)).toBe(false);
    expect(view.container.querySelector("img")).toBeNull();
  });

  it("renders mention badges from the table it is given", () => {
    const view = render(Markdown, {
      text: "hi [@x](mention:0)",
      mentions: new Map([[0, { name: "Bo <b>", me: true }]]),
    });
    const badge = view.container.querySelector(".mention")!;
    expect(badge.getAttribute("data-me")).toBe("1");
    expect(badge.textContent).toBe("@Bo <b>");
    expect(badge.querySelector("b")).toBeNull();
  });
});
