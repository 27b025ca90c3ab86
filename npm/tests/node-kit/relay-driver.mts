// A driver's test in TypeScript with the relay, compiled with tsc --strict
// against the installed declarations and run: as an ES module, and in
// CommonJS's form.
import { spawnSync } from "node:child_process";
import type { TestContext } from "node:test";
import { readJournal, relayCommand, relayFixture, relayPath } from "dovrel/testing";
import type { JournalRecord, RelayFixture, RelayOptions, RelayThen } from "dovrel/testing";

const journal: string = process.argv[2];
const then: RelayThen = "exit:3";
const options: RelayOptions = { latency: [5, 5], slice: [64, 0], at: [2, 10], then, seed: 2n, journal };
const argv: string[] = relayCommand(options);
const done = spawnSync(argv[0], argv.slice(1), { input: "/clear\nwhy?\n" });
const records: JournalRecord[] = readJournal(journal);
const seen: string[] = records.map((record) => {
  if ("pid" in record) return `started ${record.pid === done.pid && record.console_pid > 0}`;
  if ("line" in record) return `line ${record.n} ${record.line}`;
  if ("line_base64" in record) return `bytes ${record.n}`;
  if ("long_line" in record) return `long ${record.n} ${"head" in record ? record.head : record.head_base64}`;
  if ("unnumbered" in record) return `unnumbered ${record.n} ${record.unnumbered}`;
  if ("kind" in record) return `${record.kind} ${record.bytes}`;
  if ("fault" in record) return `${record.fault} ${record.bytes}`;
  if (!("end" in record)) return `piece ${record.n}`;
  return `end ${record.end} ${record.status}`;
});
console.log(argv[0] === relayPath, done.status, seen.join(", "));
// A test's relay under node:test; never run.
function fixtured(t: TestContext): number | null {
  const relay: RelayFixture = relayFixture(t, { slice: 16 });
  const started: number | null = relay.consolePid;
  return relay.status ?? started ?? relay.pid;
}
// What the declarations refuse; never run.
function refused(): RelayThen {
  // @ts-expect-error at comes with then
  relayCommand({ at: 1 });
  // @ts-expect-error a second part only
  relayCommand({ latency: [1, 2, 3] });
  // @ts-expect-error a signal by its name
  relayCommand({ at: 1, then: "signal:9" });
  // @ts-expect-error no test's context
  relayFixture({}, { slice: 16 });
  // @ts-expect-error no such fault
  return "explode";
}
export { fixtured, refused };
