// Writes commands.gen.ts, the page's typed view of the command manifest
// (app/commands.json): each command's argument object, its result and its
// operation, the arguments in the manifest's order. commands_gen.test.ts
// holds the written file to the manifest; `npm run gen` rewrites it.
import { camel_case, type ManifestCommand, type ManifestType } from "./bridge";

const kTsType: Record<ManifestType, string> = {
  string: "string",
  boolean: "boolean",
  integer: "number",
  number: "number",
  object: "object",
  "string[]": "string[]",
};

// The record names a result type uses, which rows.ts must export.
function record_names(result: string): string[] {
  return result.match(/\b[A-Z]\w*/g) ?? [];
}

function arg_type(type: ManifestType, nullable: boolean): string {
  return nullable ? `${kTsType[type]} | null` : kTsType[type];
}

// A nullable argument may be left out when every one after it may be too;
// the bridge then sends null for it.
function parameters(command: ManifestCommand): string {
  let optional_from = command.args.length;
  while (optional_from > 0 && command.args[optional_from - 1].nullable) optional_from -= 1;
  return command.args
    .map((a, i) => `${a.key}${i >= optional_from ? "?" : ""}: ${arg_type(a.type, a.nullable)}`)
    .join(", ");
}

function argument_object(command: ManifestCommand): string {
  if (command.args.length === 0) return "Record<string, never>";
  return `{ ${command.args.map((a) => `${a.key}: ${arg_type(a.type, a.nullable)}`).join("; ")} }`;
}

export function commands_module(commands: ManifestCommand[]): string {
  const records = [...new Set(commands.flatMap((c) => record_names(c.result)))].sort();
  const lines = [
    "// Written by src/commands_gen.ts from app/commands.json (`npm run gen`); edit the manifest instead.",
    `import type {\n${records.map((r) => `  ${r},`).join("\n")}\n} from "./rows";`,
    "",
    "// Each command's argument object as the bridge sends it.",
    "export interface CommandArgs {",
    ...commands.map((c) => `  ${c.name}: ${argument_object(c)};`),
    "}",
    "",
    "// What each command answers.",
    "export interface CommandResults {",
    ...commands.map((c) => `  ${c.name}: ${c.result};`),
    "}",
    "",
    "export type CommandName = keyof CommandArgs;",
    "",
    "// The page's operations, one per command, named in camel case.",
    "export interface Commands {",
    ...commands.map((c) => `  ${camel_case(c.name)}(${parameters(c)}): Promise<${c.result}>;`),
    "}",
    "",
  ];
  return lines.join("\n");
}
