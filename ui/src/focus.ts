// Keyboard and focus for dialogs and menus, after the WAI-ARIA dialog and
// menu patterns: a dialog takes the focus when it opens, Tab and Shift+Tab
// cycle inside it, and when it closes the focus goes back to what opened it;
// a menu takes the focus on its first item and moves it with the arrow keys,
// Home and End, and Escape closes it. Both are Svelte actions.

const kFocusable = [
  "a[href]",
  "button:not(:disabled)",
  "input:not(:disabled)",
  "textarea:not(:disabled)",
  "select:not(:disabled)",
  '[tabindex]:not([tabindex="-1"])',
].join(", ");

function focusables(node: HTMLElement): HTMLElement[] {
  return [...node.querySelectorAll<HTMLElement>(kFocusable)];
}

// Back to the opener, unless the focus has already gone somewhere else on
// purpose (into a dialog opened from a menu item, say).
function give_back(opener: Element | null, node: HTMLElement): void {
  const now = document.activeElement;
  const lost = now === null || now === document.body || !now.isConnected || node.contains(now);
  if (lost && opener instanceof HTMLElement && opener.isConnected) opener.focus();
}

function opener_now(): Element | null {
  const now = document.activeElement;
  return now === document.body ? null : now;
}

export interface DialogOptions {
  // Escape closes the dialog through this; without it Escape goes on to the window.
  escape?: () => void;
}

export function dialog(node: HTMLElement, options: DialogOptions = {}) {
  let current = options;
  const opener = opener_now();
  if (!node.hasAttribute("tabindex")) node.tabIndex = -1;
  (focusables(node)[0] ?? node).focus();

  function on_key(e: KeyboardEvent): void {
    if (e.key === "Escape" && current.escape) {
      e.preventDefault();
      e.stopPropagation();
      current.escape();
      return;
    }
    if (e.key !== "Tab") return;
    const items = focusables(node);
    const at = items.indexOf(document.activeElement as HTMLElement);
    const last = items.length - 1;
    if (last < 0) {
      e.preventDefault();
      node.focus();
    } else if (e.shiftKey && at <= 0) {
      e.preventDefault();
      items[last].focus();
    } else if (!e.shiftKey && (at === last || at < 0)) {
      e.preventDefault();
      items[0].focus();
    }
  }

  node.addEventListener("keydown", on_key);
  return {
    update(next: DialogOptions = {}): void {
      current = next;
    },
    destroy(): void {
      node.removeEventListener("keydown", on_key);
      give_back(opener, node);
    },
  };
}

export interface MenuOptions {
  // Closes the menu (Escape, Tab); the focus then goes back to the menu's button.
  close: () => void;
}

function menu_items(node: HTMLElement): HTMLElement[] {
  const items = node.querySelectorAll<HTMLElement>('[role="menuitem"], [role="menuitemradio"], [role="menuitemcheckbox"]');
  return [...items].filter((item) => !(item as HTMLButtonElement).disabled);
}

export function menu(node: HTMLElement, options: MenuOptions) {
  let current = options;
  // a click need not focus the button (WebKit on some systems): then the menu's own button
  const opener = opener_now() ?? node.parentElement?.querySelector('[aria-haspopup="menu"]') ?? null;
  // Tab leaves the menu rather than walking its items
  for (const item of menu_items(node)) item.tabIndex = -1;
  menu_items(node)[0]?.focus();

  function on_key(e: KeyboardEvent): void {
    const items = menu_items(node);
    const at = items.indexOf(document.activeElement as HTMLElement);
    let next: number | null = null;
    switch (e.key) {
      case "ArrowDown":
        next = at < 0 || at === items.length - 1 ? 0 : at + 1;
        break;
      case "ArrowUp":
        next = at <= 0 ? items.length - 1 : at - 1;
        break;
      case "Home":
        next = 0;
        break;
      case "End":
        next = items.length - 1;
        break;
      case "Escape":
        e.preventDefault();
        e.stopPropagation();
        current.close();
        return;
      case "Tab":
        // the focus moves on as usual and the menu closes behind it
        current.close();
        return;
      default:
        return;
    }
    e.preventDefault();
    items[next]?.focus();
  }

  node.addEventListener("keydown", on_key);
  return {
    update(next: MenuOptions): void {
      current = next;
    },
    destroy(): void {
      node.removeEventListener("keydown", on_key);
      give_back(opener, node);
    },
  };
}
