/// <reference types="node" />
// The figures a window measurement prints: each with its target and whether
// it held, or only reported; a missed target does not fail the run.
import { readFileSync } from "node:fs";

type Row = { name: string; value: number; unit: string; target: string; held: boolean };

export class Figures {
  private readonly rows: Row[] = [];

  constructor(
    private readonly width: number,
    private readonly digits: number,
  ) {}

  // A figure at most `limit`.
  figure(name: string, value: number, unit: string, limit: number, target = `<= ${limit} ${unit}`): void {
    this.rows.push({ name, value, unit, target, held: value <= limit });
  }

  note(name: string, value: number, unit: string): void {
    this.rows.push({ name, value, unit, target: "reported", held: true });
  }

  print(): void {
    const lines = this.rows.map(
      (r) =>
        `${r.name.padEnd(this.width)} ${r.value.toFixed(this.digits).padStart(9)} ${r.unit.padEnd(8)} ${r.target.padEnd(14)} ${
          r.target === "reported" ? "" : r.held ? "held" : "MISSED"
        }`,
    );
    process.stdout.write(`\n${lines.join("\n")}\n`);
  }
}

export function median(values: number[]): number {
  const sorted = [...values].sort((a, b) => a - b);
  return sorted[Math.floor(sorted.length / 2)];
}

// The 1-minute load average, as /proc/loadavg gives it.
export function load_average(): number {
  return Number(readFileSync("/proc/loadavg", "utf8").split(" ")[0]);
}

// The CPU time a process has used, user and system, in milliseconds (from
// /proc/PID/stat, at the kernel's usual 100 ticks a second).
export function cpu_ms(pid: number): number {
  const stat = readFileSync(`/proc/${pid}/stat`, "utf8");
  const fields = stat.slice(stat.lastIndexOf(")") + 2).split(" ");
  return (Number(fields[11]) + Number(fields[12])) * 10;
}
