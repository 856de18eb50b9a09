// Small formatting helpers shared by the screens of the main window, in the
// computer's time zone and locale.

export function initials(text: string): string {
  const pieces = text.split(/[^A-Za-z0-9]+/).filter((piece) => piece !== "");
  const first = Array.from(pieces.length > 0 ? pieces[0] : text)[0] ?? "";
  const second = pieces.length >= 2 ? pieces[pieces.length - 1][0] : "";
  const result = (first + second).toUpperCase();
  return result === "" ? "?" : result;
}

// Making a formatter costs far more than using one; a timeline formats thousands of times.
let clock: Intl.DateTimeFormat | null = null;
let dateTime: Intl.DateTimeFormat | null = null;
let dayMonth: Intl.DateTimeFormat | null = null;

export function format_clock_time(at: number): string {
  clock ??= new Intl.DateTimeFormat(undefined, { hour: "2-digit", minute: "2-digit" });
  return clock.format(at);
}

export function format_date_time(at: number): string {
  dateTime ??= new Intl.DateTimeFormat(undefined, { dateStyle: "medium", timeStyle: "short" });
  return dateTime.format(at);
}

export function format_day_month(at: number): string {
  dayMonth ??= new Intl.DateTimeFormat(undefined, { day: "numeric", month: "long" });
  return dayMonth.format(at);
}

const kKiB = 1024;
const kMiB = 1024 * 1024;
const kGiB = 1024 * 1024 * 1024;

export function format_file_size(bytes: number): string {
  if (bytes < kKiB) return `${bytes} B`;
  if (bytes < kMiB) return `${Math.round(bytes / kKiB)} KB`;
  return `${(bytes / kMiB).toFixed(1)} MB`;
}

export function format_size_binary(bytes: number): string {
  if (bytes < kGiB) return format_file_size(bytes);
  return `${(bytes / kGiB).toFixed(2)} GB`;
}

// Backup sizes are given in powers of 1,000; the unit is chosen before rounding, so 999,950 B is "1000.0 kB".
export function format_size_decimal(bytes: number): string {
  if (bytes < 1_000) return `${bytes} B`;
  if (bytes < 1_000_000) return `${(bytes / 1_000).toFixed(1)} kB`;
  if (bytes < 1_000_000_000) return `${(bytes / 1_000_000).toFixed(1)} MB`;
  return `${(bytes / 1_000_000_000).toFixed(1)} GB`;
}

export function format_time_or_never(at: number | null): string {
  return at === null ? "never yet" : format_date_time(at);
}

// The six-digit link code: digits only, the first six of them.
export function link_code_digits(typed: string): string {
  return typed.replace(/[^0-9]/g, "").slice(0, 6);
}
