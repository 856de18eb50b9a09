// The program's golden rows (tests/fixtures/rows/), so that screens are fed
// exactly what the commands write.
const files = import.meta.glob("../../../tests/fixtures/rows/*.json", {
  eager: true,
  query: "?raw",
  import: "default",
}) as Record<string, string>;

export function golden<T>(name: string): T {
  const entry = Object.entries(files).find(([path]) => path.endsWith(`/${name}.json`));
  if (!entry) throw new Error(`no golden row file ${name}.json`);
  return JSON.parse(entry[1]) as T;
}
