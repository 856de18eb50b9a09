// @vitest-environment node
import { describe, expect, it } from "vitest";

import { type ManifestCommand, kManifest } from "./bridge";
import { commands_module } from "./commands_gen";

describe("the typed commands", () => {
  // A manifest change without `npm run gen` fails here, and a misspelt
  // record name in the manifest fails tsc on the written file.
  it("commands.gen.ts is written from the manifest as it is", async () => {
    await expect(commands_module(kManifest)).toMatchFileSnapshot("./commands.gen.ts");
  });

  it("types every command's arguments and result", () => {
    const sample: ManifestCommand[] = [
      { name: "status", args: [], in_place: false, result: "AppStatus" },
      {
        name: "storage_plan",
        args: [
          { key: "room", type: "string", nullable: true },
          { key: "photos", type: "string", nullable: false },
          { key: "index", type: "integer", nullable: false },
        ],
        in_place: false,
        result: "StoragePlan",
      },
      {
        name: "add_provider",
        args: [
          { key: "kind", type: "string", nullable: false },
          { key: "baseUrl", type: "string", nullable: true },
          { key: "mentions", type: "string[]", nullable: true },
        ],
        in_place: false,
        result: "ProviderInfo[]",
      },
    ];
    const text = commands_module(sample);
    expect(text).toContain("import type {\n  AppStatus,\n  ProviderInfo,\n  StoragePlan,\n} from");
    expect(text).toContain("  status: Record<string, never>;");
    expect(text).toContain("  storage_plan: { room: string | null; photos: string; index: number };");
    // a nullable argument before a required one must still be given (as null)
    expect(text).toContain("  storagePlan(room: string | null, photos: string, index: number): Promise<StoragePlan>;");
    // trailing nullable ones may be left out
    expect(text).toContain(
      "  addProvider(kind: string, baseUrl?: string | null, mentions?: string[] | null): Promise<ProviderInfo[]>;",
    );
    expect(text).toContain("  add_provider: ProviderInfo[];");
  });
});
