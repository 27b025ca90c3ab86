// The relay's functions in dovrel/testing as a driver's tests use them:
// relayCommand and readJournal on the kits' shared table of relay cases, a
// small driver of the test's own against sliced, stalled and cut replies,
// with the journal read back, and relayFixture's handle. test_node_kit.py
// runs it under node --test.
import assert from "node:assert/strict";
import { spawn, spawnSync } from "node:child_process";
import fs from "node:fs";
import { createRequire } from "node:module";
import os from "node:os";
import path from "node:path";
import { test } from "node:test";
import { pathToFileURL } from "node:url";
import { answers, binaryPath, protocol, replyFor } from "dovrel";
import * as kit from "dovrel/testing";

const { readJournal, relayCommand, relayFixture, relayPath } = kit;
const work = fs.mkdtempSync(path.join(process.env.DOVREL_KIT_WORK || os.tmpdir(), "relay-"));
let files = 0;
const journalFile = () => path.join(work, `journal-${files++}.jsonl`);

test("import and require give the same relay functions", () => {
  const required = createRequire(import.meta.url)("dovrel/testing");
  for (const name of ["relayCommand", "readJournal", "relayFixture", "relayPath", "writeRecording"]) {
    assert.equal(required[name], kit[name], name);
  }
  assert.equal(path.dirname(relayPath), path.dirname(binaryPath));
  assert.equal(path.basename(relayPath), "dovrel-relay");
});

// The kits' shared table of relay cases (kits/relay-cases.json), its values
// in the table's forms made Node's, from the folder it calls {work}.
const cases = JSON.parse(fs.readFileSync(process.env.DOVREL_KIT_RELAY_CASES, "utf8"));
const ours = (rows) => rows.filter((row) => (row.kits ?? ["node"]).includes("node"));
// {then} is the relay's rule of --then, from the installed package's description.
const described = JSON.parse(
  fs.readFileSync(path.join(path.dirname(createRequire(import.meta.url).resolve("dovrel/package.json")), "protocol.json"), "utf8"),
).relay;
const WORDS = {
  "{pair}": "an array",
  "{list}": "an array",
  "{work}": process.cwd(),
  "{relay}": relayPath,
  "{then}": described.options.find((option) => option.name === "then").rule,
};
const filled = (text, more = {}) =>
  Object.entries({ ...WORDS, ...more }).reduce((done, [name, value]) => done.replaceAll(name, value), text);
const FORMS = {
  pair: (x) => x.map(value),
  list: (x) => x.map(value),
  whole: (x) => BigInt(x),
  number: (x) => Number(x),
  path: (x) => pathToFileURL(value(x)),
  url: (x) => new URL(x),
  null: () => null,
};

function value(v) {
  if (typeof v === "string") return filled(v);
  if (Array.isArray(v)) return v.map(value);
  if (v !== null && typeof v === "object") {
    const [[form, x]] = Object.entries(v);
    return FORMS[form](x);
  }
  return v ?? undefined;
}

const options = (row) => Object.fromEntries(Object.entries(row.options).map(([name, v]) => [name, value(v)]));

test("relayCommand gives the shared table's argv, and the relay takes each", () => {
  for (const row of ours(cases.taken)) {
    const how = JSON.stringify(row.options);
    const argv = relayCommand(options(row));
    assert.deepEqual(argv, row.argv.map((arg) => filled(arg)), how);
    // The relay parses its options before --help, which ends it.
    const end = argv.indexOf("--");
    const parsed = spawnSync(argv[0], [...argv.slice(1, end < 0 ? argv.length : end), "--help"], { timeout: 30000 });
    assert.equal(parsed.status, 0, `${how}: ${parsed.stderr}`);
  }
});

const ERRORS = { type: TypeError, range: RangeError };

test("relayCommand refuses the shared table's bad values at once, naming them", () => {
  for (const row of ours(cases.refused)) {
    const how = JSON.stringify(row.options);
    assert.throws(() => relayCommand(options(row)), (error) => {
      assert.equal(error.constructor, ERRORS[row.type], `${how}: ${error}`);
      assert.equal(error.message, filled(row.message), how);
      return true;
    });
  }
  assert.throws(() => relayCommand("--slice 1"), {
    name: "TypeError",
    message: 'dovrel: relayCommand takes its options as an object, not "--slice 1"',
  });
});

test("readJournal takes the shared table's records, and names a line that is none", () => {
  for (const row of cases.records) {
    const file = journalFile();
    fs.writeFileSync(file, `${row.line}\n`);
    if (row.message === undefined) {
      assert.deepEqual(readJournal(file), [JSON.parse(row.line)], row.line);
      continue;
    }
    assert.throws(() => readJournal(file), (error) => {
      assert.equal(error.constructor, RangeError, `${row.line}: ${error}`);
      assert.equal(error.message, filled(row.message, { "{journal}": file }), row.line);
      return true;
    });
  }
});

test("readJournal leaves out a line still being written, and refuses what is no path", () => {
  const file = journalFile();
  fs.writeFileSync(file, '{"n": 1, "line": "/clear", "ms": 1.5}\n{"end": "in');
  assert.deepEqual(readJournal(file), [{ n: 1, line: "/clear", ms: 1.5 }]);
  assert.deepEqual(readJournal(pathToFileURL(file)), [{ n: 1, line: "/clear", ms: 1.5 }]);
  assert.throws(() => readJournal(path.join(work, "none.jsonl")), { code: "ENOENT" });
  assert.throws(() => readJournal(3), { name: "TypeError", message: "dovrel: journal must be a path, not 3" });
  assert.throws(() => readJournal(""), { name: "RangeError", message: 'dovrel: journal must be a path, not ""' });
});

// A small driver, as a project might write one: it starts the console, sends
// a line and reads until the reply's ending comes, within a timeout.
const ENDINGS = [protocol.ackReply, `${answers.cpu.context.slice(answers.cpu.context.lastIndexOf("\n") + 1)}\n${protocol.prompt}`];

function startDriver(argv, timeout) {
  const child = spawn(argv[0], argv.slice(1), { stdio: ["pipe", "pipe", "ignore"] });
  let output = Buffer.alloc(0);
  let ended = null;
  let wake = () => {};
  child.stdout.on("data", (data) => {
    output = Buffer.concat([output, data]);
    wake();
  });
  child.stdin.on("error", () => {});
  child.on("close", (code, signal) => {
    ended = { code, signal };
    wake();
  });
  // Resolves to the output up to the first ENDS in it, taken.
  const until = (ends) =>
    new Promise((resolve, reject) => {
      const timer = setTimeout(() => reject(Object.assign(new Error("timed out"), { output })), timeout);
      wake = () => {
        const text = output.toString("latin1");
        const at = ends.map((end) => text.indexOf(end) + end.length).filter((end, i) => end >= ends[i].length);
        if (at.length) {
          clearTimeout(timer);
          const end = Math.min(...at);
          const reply = output.subarray(0, end);
          output = output.subarray(end);
          resolve(reply);
        } else if (ended) {
          clearTimeout(timer);
          reject(Object.assign(new Error("the console ended"), { output, ended }));
        }
      };
      wake();
    });
  return {
    pid: child.pid,
    started: until([protocol.prompt]),
    ask(line) {
      child.stdin.write(Buffer.concat([Buffer.from(line), Buffer.from("\n")]));
      return until(ENDINGS);
    },
    async close(signal) {
      if (signal) child.kill(signal);
      else child.stdin.end();
      return ended ?? new Promise((resolve) => child.on("close", (code, s) => resolve({ code, signal: s })));
    },
  };
}

// The journal's first record, once the console has started: the driver's
// child and its console.
function assertStarted(record, driver) {
  assert.deepEqual(Object.keys(record), ["pid", "console_pid", "ms"]);
  assert.equal(record.pid, driver.pid);
  assert.ok(Number.isInteger(record.console_pid) && record.console_pid !== driver.pid, String(record.console_pid));
}

const lines = (records) => records.filter((r) => "n" in r && ("line" in r || "line_base64" in r)).map(({ ms, ...r }) => r);
const replies = (records) => records.filter((r) => "kind" in r).map(({ ms, ...r }) => r);

test("the driver reads replies that come one byte a write, and the journal records them", { timeout: 120000 }, async () => {
  const journal = journalFile();
  const driver = startDriver(relayCommand({ slice: [1, 1], journal }), 60000);
  assert.equal((await driver.started).toString(), protocol.prompt);
  const sent = ["why is cpu high?", "/compact", Buffer.from("\xff category=latency", "latin1")];
  for (const line of sent) assert.deepEqual(await driver.ask(line), Buffer.from(replyFor(line)));
  assert.deepEqual(await driver.close(), { code: 0, signal: null });
  const records = readJournal(journal);
  assert.deepEqual(lines(records), [
    { n: 1, line: sent[0] },
    { n: 2, line: sent[1] },
    { n: 3, line_base64: sent[2].toString("base64") },
  ]);
  assert.deepEqual(replies(records), [
    { n: 0, kind: "prompt", bytes: 2 },
    { n: 1, kind: "analysis", bytes: Buffer.byteLength(replyFor(sent[0])) },
    { n: 2, kind: "ack", bytes: 5 },
    { n: 3, kind: "analysis", bytes: Buffer.byteLength(replyFor(sent[2])) },
  ]);
  assert.deepEqual(records.at(-1), { end: "input", status: 0, ms: records.at(-1).ms });
});

test("the driver's timeout fires on a reply that stalls", { timeout: 120000 }, async () => {
  const journal = journalFile();
  const timeout = 1000;
  const driver = startDriver(relayCommand({ at: 1, then: "stall", journal }), timeout);
  await driver.started;
  await assert.rejects(driver.ask("why is cpu high?"), (error) => error.message === "timed out" && error.output.length === 0);
  // Read during the session: the relay has not ended.
  const during = readJournal(journal);
  assertStarted(during[0], driver);
  assert.deepEqual(during.slice(1).map(({ ms, ...r }) => r), [
    { n: 0, kind: "prompt", bytes: 2 },
    { n: 1, line: "why is cpu high?" },
    { n: 1, fault: "stall", bytes: 0 },
  ]);
  assert.deepEqual(await driver.close("SIGTERM"), { code: null, signal: "SIGTERM" });
  assert.deepEqual(readJournal(journal).slice(0, during.length), during);
});

test("the driver sees a reply cut after 100 bytes, and the relay's status", { timeout: 120000 }, async () => {
  const journal = journalFile();
  const driver = startDriver(relayCommand({ at: [2, 100], then: "exit:3", journal }), 30000);
  await driver.started;
  assert.equal((await driver.ask("/compact")).toString(), protocol.ackReply);
  const line = "p99 is up, category=latency";
  const error = await driver.ask(line).then(() => null, (thrown) => thrown);
  assert.equal(error?.message, "the console ended");
  assert.deepEqual(error.ended, { code: 3, signal: null });
  assert.deepEqual(error.output, Buffer.from(replyFor(line)).subarray(0, 100));
  const records = readJournal(journal);
  assertStarted(records[0], driver);
  assert.deepEqual(records.slice(1).map(({ ms, ...r }) => r), [
    { n: 0, kind: "prompt", bytes: 2 },
    { n: 1, line: "/compact" },
    { n: 1, kind: "ack", bytes: 5 },
    { n: 2, line },
    { n: 2, fault: "exit", bytes: 100 },
    { end: "fault", status: 3 },
  ]);
});

// The parent of process PID, as ps tells it.
const parentOf = (pid) => Number(spawnSync("ps", ["-o", "ppid=", "-p", String(pid)]).stdout.toString().trim());
let fixtureFolder = null;

test("relayFixture's handle gives the pids once the relay starts and the status once it ends", { timeout: 120000 }, async (t) => {
  for (const [then, status] of [["exit:3", 3], ["signal:TERM", 128 + os.constants.signals.SIGTERM]]) {
    const relay = relayFixture(t, { at: 1, then });
    fixtureFolder = path.dirname(relay.path);
    assert.equal(relay.command[0], relayPath);
    assert.deepEqual([relay.pid, relay.consolePid, relay.status, relay.journal()], [null, null, null, []], then);
    const driver = startDriver(relay.command, 30000);
    await driver.started;
    assert.equal(relay.pid, driver.pid, then);
    assert.equal(parentOf(relay.consolePid), driver.pid, then);
    assert.equal(relay.status, null, then);
    await assert.rejects(driver.ask("/compact"), { message: "the console ended" });
    await driver.close();
    assert.equal(relay.status, status, then);
    // A signal's end record names it.
    const signal = then.startsWith("signal:") ? { signal: then.slice("signal:".length) } : {};
    assert.deepEqual(relay.journal().at(-1), { end: "fault", status, ...signal, ms: relay.journal().at(-1).ms }, then);
  }
});

test("relayFixture's handle gives the status of a relay whose console cannot run", (t) => {
  const relay = relayFixture(t, { binary: path.join(work, "none") });
  assert.equal(spawnSync(relay.command[0], relay.command.slice(1), { input: "" }).status, 127);
  assert.deepEqual([relay.pid, relay.consolePid, relay.status], [null, null, 127]);
});

test("relayFixture's journal folder is gone after its test", () => {
  assert.ok(fixtureFolder?.startsWith(os.tmpdir()), fixtureFolder);
  assert.equal(fs.existsSync(fixtureFolder), false);
});

test("relayFixture refuses at once a context it cannot follow, a bad option and a journal in no folder", (t) => {
  const context = /^dovrel: t must be the test's context: node:test's TestContext, Vitest's test context, or Jest's expect \(Jest 30, with its default runner, jest-circus\), not /;
  for (const bad of [{}, null, "t", { getState: () => ({}) }]) {
    assert.throws(() => relayFixture(bad), (error) => error.constructor === TypeError && context.test(error.message), String(bad));
  }
  assert.throws(() => relayFixture(t, { slice: 0 }), RangeError);
  assert.throws(() => relayFixture(t, "--slice 1"), TypeError);
  const missing = path.join(work, "none", "journal.jsonl");
  assert.throws(() => relayFixture(t, { journal: missing }), {
    name: "RangeError",
    message: `dovrel: journal must be in a folder that exists, not "${missing}": there is no folder "${path.dirname(missing)}"`,
  });
});

// A hand-written recording of replies dovrel never gives: an attribution that
// does not parse, a missing context block, text after the prompt marker.
const ODD = [
  ["why is cpu high?", `--- BEGIN ATTRIBUTION JSON ---\n{not json\n--- END ATTRIBUTION JSON ---\n<<<FINAL_CTX_START>>>\nx\n<<<FINAL_CTX_END>>>\n${protocol.prompt}`],
  ["p99 is up", `--- BEGIN ATTRIBUTION JSON ---\n{}\n--- END ATTRIBUTION JSON ---\n<<<FINAL_CTX_END>>>\n${protocol.prompt}`],
  ["/compact", `ok\n${protocol.prompt}stray`],
];

// What ARGV writes on standard output given INPUT, and how it ends.
function played(argv, input) {
  const done = spawnSync(argv[0], argv.slice(1), { input, stdio: ["pipe", "pipe", "ignore"], timeout: 60000 });
  return { out: done.stdout.toString(), status: done.status };
}

test("a hand-written recording is replayed exactly, and a mismatch ends it with status 65", (t) => {
  const recording = path.join(work, "odd.jsonl");
  kit.writeRecording(recording, [[null, [[5, protocol.prompt]]], ...ODD]);
  const relay = relayFixture(t, { replay: recording });
  const input = ODD.map(([line]) => `${line}\n`).join("");
  assert.deepEqual(played(relay.command, input), { out: protocol.prompt + ODD.map(([, reply]) => reply).join(""), status: 0 });
  assert.deepEqual(lines(relay.journal()), ODD.map(([line], i) => ({ n: i + 1, line })));
  const other = relayFixture(t, { replay: recording, speed: 1000 });
  assert.equal(played(other.command, "goodbye\n").status, 65);
  assert.equal(other.status, 65);
  const said = other.journal().filter((record) => "mismatch" in record);
  assert.deepEqual(said.map(({ ms, ...r }) => r), [{ n: 1, mismatch: 'line 1 is "goodbye"; the recording has "why is cpu high?"' }]);
  assert.throws(() => kit.writeRecording(recording, [[null, [[1.5, "x"]]]]), RangeError);
  assert.throws(() => kit.writeRecording(recording, [[null, 3]]), TypeError);
});
