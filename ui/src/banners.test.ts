// @vitest-environment node
import { describe, expect, it, vi } from "vitest";

import { fails, FakeApi } from "../tests/unit/fake_api";
import { golden } from "../tests/unit/golden";
import { Banners, kLinkNoticeMs } from "./banners.svelte";
import type { KeyChangeView } from "./rows";

const kChange: KeyChangeView = { ...golden<KeyChangeView>("KeyChangeView"), rooms: [{ id: "room1", name: "Garden" }] };

describe("Banners", () => {
  it("shows the notices of the open room that were not put off", async () => {
    const elsewhere: KeyChangeView = { ...kChange, newKey: "ff", rooms: [{ id: "other", name: "Other" }] };
    const banners = new Banners(new FakeApi({ key_changes: () => [kChange, elsewhere] }).api);
    await banners.load_key_changes();
    const room = kChange.rooms[0].id;
    expect(banners.key_changes_of(room)).toEqual([kChange]);
    expect(banners.key_changes_of(null)).toEqual([]);
    banners.put_off_key_change(kChange.newKey);
    expect(banners.key_changes_of(room)).toEqual([]);
  });

  it("keeps the notices it had when a read fails, with the error", async () => {
    const fake = new FakeApi({ key_changes: () => [kChange] });
    const banners = new Banners(fake.api);
    await banners.load_key_changes();
    fake.on("key_changes", fails("the waiting key changes could not be read: x"));
    await banners.load_key_changes();
    expect([banners.keyChanges, banners.keyChangesError]).toEqual([
      [kChange],
      "the waiting key changes could not be read: x",
    ]);
  });

  it("shows a link notice for its time, a second notice starting the time again", () => {
    vi.useFakeTimers();
    try {
      const banners = new Banners(new FakeApi().api);
      banners.show_link_notice("first");
      vi.advanceTimersByTime(kLinkNoticeMs - 1);
      banners.show_link_notice("second");
      vi.advanceTimersByTime(kLinkNoticeMs - 1);
      expect(banners.linkNotice).toBe("second");
      vi.advanceTimersByTime(1);
      expect(banners.linkNotice).toBe("");
    } finally {
      vi.useRealTimers();
    }
  });
});
