// @vitest-environment node
import { describe, expect, it } from "vitest";

import {
  format_clock_time,
  format_file_size,
  format_size_binary,
  format_size_decimal,
  format_time_or_never,
  initials,
  link_code_digits,
} from "./format";

describe("initials", () => {
  const rows: { text: string; want: string }[] = [
    { text: "Ann Novi", want: "AN" },
    { text: "mira", want: "M" },
    { text: "anne-marie de la cruz", want: "AC" },
    // the accented letter separates pieces
    { text: "Émile Zola", want: "MZ" },
    { text: "you", want: "Y" },
    { text: "", want: "?" },
    // no Latin piece: the text's own first character
    { text: "Žž", want: "Ž" },
  ];
  for (const row of rows) it(JSON.stringify(row.text), () => expect(initials(row.text)).toBe(row.want));
});

describe("sizes", () => {
  const rows: { bytes: number; binary: string; file: string }[] = [
    { bytes: 1023, binary: "1023 B", file: "1023 B" },
    { bytes: 1536, binary: "2 KB", file: "2 KB" },
    { bytes: 1048575, binary: "1024 KB", file: "1024 KB" },
    { bytes: 1048576, binary: "1.0 MB", file: "1.0 MB" },
    { bytes: 1073741824, binary: "1.00 GB", file: "1024.0 MB" },
  ];
  for (const row of rows) {
    it(String(row.bytes), () => {
      expect(format_size_binary(row.bytes)).toBe(row.binary);
      expect(format_file_size(row.bytes)).toBe(row.file);
    });
  }
});

describe("format_clock_time", () => {
  it("gives the time of day only, whatever the date", () => {
    const weekAgo = new Date(2026, 0, 1, 9, 5).getTime();
    const text = format_clock_time(weekAgo);
    expect(text).toMatch(/09.05/);
    expect(text).not.toMatch(/2026/);
  });
});

describe("format_size_decimal", () => {
  const rows: { bytes: number; want: string }[] = [
    { bytes: 999, want: "999 B" },
    { bytes: 1_000, want: "1.0 kB" },
    // the unit is chosen before rounding
    { bytes: 999_950, want: "1000.0 kB" },
    { bytes: 1_500_000, want: "1.5 MB" },
    { bytes: 2_250_000_000, want: "2.3 GB" },
  ];
  for (const row of rows) it(String(row.bytes), () => expect(format_size_decimal(row.bytes)).toBe(row.want));

  it("gives 'never yet' for a missing time", () => {
    expect(format_time_or_never(null)).toBe("never yet");
    expect(format_time_or_never(new Date(2026, 0, 2, 9, 5).getTime())).toMatch(/2026/);
  });
});

describe("link_code_digits", () => {
  const rows: { typed: string; want: string }[] = [
    { typed: "12 34-56", want: "123456" },
    { typed: "1234567", want: "123456" },
    { typed: "12a45", want: "1245" },
    { typed: "", want: "" },
  ];
  for (const row of rows) it(JSON.stringify(row.typed), () => expect(link_code_digits(row.typed)).toBe(row.want));
});
