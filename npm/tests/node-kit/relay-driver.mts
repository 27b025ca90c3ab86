// A driver's test in TypeScript with the relay, compiled with tsc --strict
// against the installed declarations and run: as an ES module, and in
// CommonJS's form.
import { spawnSync } from "node:child_process";
import { readJournal, relayCommand, relayPath } from "dovrel/testing";
import type { JournalRecord, RelayOptions, RelayThen } from "dovrel/testing";

const journal: string = process.argv[2];
const then: RelayThen = "exit:3";
const options: RelayOptions = { latency: [5, 5], slice: [64, 0], at: [2, 10], then, seed: 2n, journal };
const argv: string[] = relayCommand(options);
const done = spawnSync(argv[0], argv.slice(1), { input: "/clear\nwhy?\n" });
const records: JournalRecord[] = readJournal(journal);
const seen: string[] = records.map((record) => {
  if ("line" in record) return `line ${record.n} ${record.line}`;
  if ("line_base64" in record) return `bytes ${record.n}`;
  if ("kind" in record) return `${record.kind} ${record.bytes}`;
  if ("fault" in record) return `${record.fault} ${record.bytes}`;
  return `end ${record.end} ${record.status}`;
});
console.log(argv[0] === relayPath, done.status, seen.join(", "));
// What the declarations refuse; never run.
function refused(): RelayThen {
  // @ts-expect-error at comes with then
  relayCommand({ at: 1 });
  // @ts-expect-error a second part only
  relayCommand({ latency: [1, 2, 3] });
  // @ts-expect-error a signal by its name
  relayCommand({ at: 1, then: "signal:9" });
  // @ts-expect-error no such fault
  return "explode";
}
export { refused };
