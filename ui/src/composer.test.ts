// @vitest-environment node
import { describe, expect, it } from "vitest";

import { fails, FakeApi } from "../tests/unit/fake_api";
import { ComposerState } from "./composer.svelte";
import type { PendingAttachment } from "./rows";

const kPhoto: PendingAttachment = { id: "p1", name: "cat.png", size: 5120, kind: "photo" };
const kWarned: PendingAttachment = { id: "p2", name: "big.png", size: 1, kind: "photo", warning: "too large" };

function composer(open: string | null = "room1", handlers = {}) {
  const fake = new FakeApi(handlers);
  return { fake, compose: new ComposerState(fake.api, () => open) };
}

describe("ComposerState", () => {
  it("keeps one draft per room", () => {
    const { compose } = composer();
    compose.draft("room1").text = "for one";
    expect(compose.draft("room2").blank()).toBe(true);
    expect(compose.draft("room1").text).toBe("for one");
  });

  it("takes attachment events for the open room only", () => {
    const { compose } = composer();
    compose.on_attachments({ room: "another", pending: [kPhoto] });
    expect(compose.pending).toEqual([]);
    compose.on_attachments({ room: "room1", pending: [kPhoto] });
    expect(compose.pending).toEqual([kPhoto]);
  });

  it("blocks on a warned attachment until it is confirmed as a file", async () => {
    const { compose, fake } = composer("room1", { confirm_attachment_as_file: () => [{ ...kWarned, warning: "" }] });
    compose.pending = [kPhoto, kWarned];
    expect(compose.blocking()).toEqual(kWarned);
    await compose.confirm_as_file("p2");
    expect(fake.called("confirm_attachment_as_file")[0].args).toEqual(["room1", "p2"]);
    expect(compose.blocking()).toBeNull();
  });

  it("keeps the list on a failed step and shows the error until a step goes through", async () => {
    const { compose } = composer("room1", { remove_attachment: fails("the list is locked") });
    compose.pending = [kPhoto];
    await compose.remove_attachment("p1");
    expect([compose.pending, compose.attachmentError]).toEqual([[kPhoto], "the list is locked"]);
    const picker = composer("room1", { pick_attachments: () => ({ room: "room1", pending: [kPhoto], refused: [] }) }).compose;
    picker.attachmentError = "older";
    await picker.attach();
    expect([picker.pending, picker.attachmentError, picker.picking]).toEqual([[kPhoto], "", false]);
  });

  it("does nothing without an open room", async () => {
    const { compose, fake } = composer(null);
    await compose.attach();
    await compose.remove_attachment("p1");
    expect(fake.calls).toEqual([]);
  });
});
