import { afterEach, describe, expect, it } from "vitest";

import { dialog, menu } from "./focus";

function key(target: Element, name: string, shift = false): boolean {
  const event = new KeyboardEvent("keydown", { key: name, shiftKey: shift, bubbles: true, cancelable: true });
  target.dispatchEvent(event);
  return event.defaultPrevented;
}

// A page with an opener button and a box holding the given buttons ("-" marks a disabled one).
function page(labels: string[], role?: string): { opener: HTMLButtonElement; box: HTMLElement } {
  const opener = document.createElement("button");
  opener.textContent = "open";
  const box = document.createElement("div");
  for (const label of labels) {
    const button = document.createElement("button");
    button.textContent = label.replace(/^-/, "");
    button.disabled = label.startsWith("-");
    if (role) button.setAttribute("role", role);
    box.append(button);
  }
  document.body.append(opener, box);
  opener.focus();
  return { opener, box };
}

const focused = () => document.activeElement?.textContent ?? "";

afterEach(() => document.body.replaceChildren());

describe("dialog", () => {
  it("takes the focus, cycles Tab inside itself both ways and gives the focus back when it goes", () => {
    const { opener, box } = page(["-Back", "Cancel", "Confirm"]);
    const action = dialog(box);
    expect(focused()).toBe("Cancel");
    expect(key(document.activeElement!, "Tab")).toBe(false); // Cancel to Confirm is the browser's own step
    (box.children[2] as HTMLElement).focus();
    expect(key(document.activeElement!, "Tab")).toBe(true);
    expect(focused()).toBe("Cancel");
    expect(key(document.activeElement!, "Tab", true)).toBe(true);
    expect(focused()).toBe("Confirm");
    box.remove();
    action.destroy();
    expect(document.activeElement).toBe(opener);
  });

  it("closes on Escape only when it says how, and leaves a focus moved elsewhere alone", () => {
    const { box } = page(["Open"]);
    const closed: string[] = [];
    const action = dialog(box, { escape: () => closed.push("closed") });
    const seen: string[] = [];
    window.addEventListener("keydown", () => seen.push("window"), { once: true });
    expect(key(document.activeElement!, "Escape")).toBe(true);
    expect([closed, seen]).toEqual([["closed"], []]);
    action.update({});
    // without a way to close, Escape goes on to the window (the viewers close there)
    expect(key(document.activeElement!, "Escape")).toBe(false);
    expect(seen).toEqual(["window"]);
    const other = document.createElement("input");
    document.body.append(other);
    other.focus();
    action.destroy();
    expect(document.activeElement).toBe(other);
  });
});

describe("menu", () => {
  it("starts on the first item and moves with the arrows, wrapping, and with Home and End", () => {
    const { box } = page(["All", "-Mentions", "Nothing", "Leave"], "menuitem");
    menu(box, { close: () => {} });
    const rows: [string, string][] = [
      ["ArrowDown", "Nothing"], // past the disabled item
      ["ArrowDown", "Leave"],
      ["ArrowDown", "All"],
      ["ArrowUp", "Leave"],
      ["Home", "All"],
      ["End", "Leave"],
    ];
    expect(focused()).toBe("All");
    for (const [name, expected] of rows) {
      expect(key(document.activeElement!, name), name).toBe(true);
      expect(focused(), name).toBe(expected);
    }
  });

  it("closes on Escape and Tab and gives the focus back to its button", () => {
    const { opener, box } = page(["All", "Leave"], "menuitem");
    let closes = 0;
    const action = menu(box, { close: () => (closes += 1) });
    // Tab leaves the menu rather than walking its items
    expect([...box.querySelectorAll("button")].map((b) => b.tabIndex)).toEqual([-1, -1]);
    expect(key(document.activeElement!, "Tab")).toBe(false);
    expect(key(document.activeElement!, "Escape")).toBe(true);
    expect(closes).toBe(2);
    box.remove();
    action.destroy();
    expect(document.activeElement).toBe(opener);
  });

  it("gives the focus to its own button when the click left the focus nowhere", () => {
    const wrap = document.createElement("div");
    const { opener, box } = page(["All"], "menuitem");
    opener.setAttribute("aria-haspopup", "menu");
    wrap.append(opener, box);
    document.body.append(wrap);
    opener.blur();
    const action = menu(box, { close: () => {} });
    expect(focused()).toBe("All");
    box.remove();
    action.destroy();
    expect(document.activeElement).toBe(opener);
  });
});
