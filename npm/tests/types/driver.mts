// A driver's test in TypeScript, compiled by the package tests with
// tsc --strict against the installed package's declarations and run: as it
// stands (an ES module), and with its imports in CommonJS's form.
import { spawnSync } from "node:child_process";
import { answers, binaryPath, protocol, replyFor } from "dovrel";
import type { Attribution } from "dovrel";

function attributionJson(output: string): string {
  const begin = output.indexOf(protocol.jsonBeginLine) + protocol.jsonBeginLine.length;
  return output.slice(begin, output.indexOf("\n" + protocol.jsonEndLine, begin));
}

const lines: string[] = ["p99 is up, Category=Latency", "/compact", " \t", "why is cpu high?"];
const replies: (string | null)[] = lines.map((line) => replyFor(line));
const done = spawnSync(binaryPath, [], { input: lines.map((line) => line + "\n").join(""), encoding: "utf8" });
if (done.stderr !== protocol.banner) throw new Error("not the banner: " + done.stderr);
if (done.stdout !== protocol.prompt + replies.join("")) throw new Error("not the replies: " + done.stdout);
const json: string = attributionJson(done.stdout);
if (json !== answers.latency.json) throw new Error("not the latency answer: " + json);
const attribution: Attribution = JSON.parse(json);
const blank: boolean = replyFor(new TextEncoder().encode(protocol.whiteSpace.join(""))) === protocol.prompt;
const tooLong: string | null = replyFor(new Uint8Array(protocol.lineLimit));
console.log(attribution.root_cause, attribution.signals[0].metric, attribution.confidence, blank, tooLong);
