// The relay's functions in dovrel/testing as a driver's tests use them:
// relayCommand's argv against the relay's own parsing, a small driver of the
// test's own checked against sliced, stalled and cut replies, with the
// journal read back, and relayFixture's handle. test_node_kit.py runs it
// under node --test.
import assert from "node:assert/strict";
import { spawn, spawnSync } from "node:child_process";
import fs from "node:fs";
import { createRequire } from "node:module";
import os from "node:os";
import path from "node:path";
import { test } from "node:test";
import { answers, binaryPath, protocol, replyFor } from "dovrel";
import * as kit from "dovrel/testing";

const { readJournal, relayCommand, relayFixture, relayPath } = kit;
const work = fs.mkdtempSync(path.join(process.env.DOVREL_KIT_WORK || os.tmpdir(), "relay-"));
let files = 0;
const journalFile = () => path.join(work, `journal-${files++}.jsonl`);
const MAX_AT = 2n ** 63n - 1n;
const MAX_SEED = 2n ** 64n - 1n;

test("import and require give the same relay functions", () => {
  const required = createRequire(import.meta.url)("dovrel/testing");
  for (const name of ["relayCommand", "readJournal", "relayFixture", "relayPath"]) {
    assert.equal(required[name], kit[name], name);
  }
  assert.equal(path.dirname(relayPath), path.dirname(binaryPath));
  assert.equal(path.basename(relayPath), "dovrel-relay");
});

// Options and the flags they give, at the relay's own limits among them.
// The relay takes each set and passes the dialogue on; the rows marked "a
// day" would wait that long, so the relay only parses them, up to --help.
const DAY = true;
const accepted = [
  [{}, []],
  [{ start: 0 }, ["--start", "0"]],
  [{ start: 100000000 }, ["--start", "100000000"], DAY],
  [{ latency: 5 }, ["--latency", "5"]],
  [{ latency: [20, 5] }, ["--latency", "20:5"]],
  [{ latency: [0, 100000000] }, ["--latency", "0:100000000"], DAY],
  [{ slice: 16 }, ["--slice", "16"]],
  [{ slice: [16, 5] }, ["--slice", "16:5"]],
  [{ slice: 2 ** 30 }, ["--slice", "1073741824"]],
  [{ at: 9, then: "exit" }, ["--at", "9", "--then", "exit"]],
  [{ at: [9, 100], then: "exit:3" }, ["--at", "9:100", "--then", "exit:3"]],
  [{ at: [MAX_AT, MAX_AT], then: "exit:255" }, ["--at", `${MAX_AT}:${MAX_AT}`, "--then", "exit:255"]],
  [{ at: 9, then: "signal:KILL" }, ["--at", "9", "--then", "signal:KILL"]],
  [{ at: 9, then: "signal:SIGSEGV" }, ["--at", "9", "--then", "signal:SIGSEGV"]],
  [{ at: 9, then: "stall" }, ["--at", "9", "--then", "stall"]],
  [{ at: 9, then: "close" }, ["--at", "9", "--then", "close"]],
  [{ seed: 7 }, ["--seed", "7"]],
  [{ seed: MAX_SEED }, ["--seed", `${MAX_SEED}`]],
  [{ binary: binaryPath }, ["--", binaryPath]],
  [{ binary: [binaryPath] }, ["--", binaryPath]],
  [
    { seed: 1, slice: [3, 0], then: "close", at: [7, 1], latency: [1, 1], start: 1 },
    ["--start", "1", "--latency", "1:1", "--slice", "3:0", "--at", "7:1", "--then", "close", "--seed", "1"],
  ],
];

test("relayCommand gives the relay's argv, and the relay takes it", () => {
  for (const [options, flags, day] of accepted) {
    const argv = relayCommand(options);
    const how = argv.slice(1).join(" ");
    assert.deepEqual(argv, [relayPath, ...flags], how);
    if (day) {
      const parsed = spawnSync(argv[0], [...argv.slice(1), "--help"], { timeout: 30000 });
      assert.equal(parsed.status, 0, `${how}: ${parsed.stderr}`);
      assert.match(parsed.stdout.toString(), /^usage: dovrel-relay /, how);
      continue;
    }
    const done = spawnSync(argv[0], argv.slice(1), { input: "/clear\nwhy?\n", timeout: 30000 });
    assert.equal(done.stderr.toString(), protocol.banner, how);
    assert.equal(done.stdout.toString(), protocol.prompt + protocol.ackReply + replyFor("why?"), how);
    assert.equal(done.status, 0, how);
  }
});

test("relayCommand makes the journal and a console's path absolute", () => {
  const elsewhere = fs.mkdtempSync(path.join(work, "cwd-"));
  const relative = path.relative(process.cwd(), path.join(work, "relative.jsonl"));
  const console = path.relative(process.cwd(), binaryPath);
  assert.ok(console.includes("/"), console);
  const argv = relayCommand({ journal: relative, binary: [console, "ignored"] });
  assert.deepEqual(argv.slice(1), ["--journal", path.resolve(relative), "--", binaryPath, "ignored"]);
  assert.deepEqual(relayCommand({ binary: "dovrel" }).slice(1), ["--", "dovrel"]);
  assert.deepEqual(relayCommand({ journal: new URL(`file://${work}/url.jsonl`) }).slice(1), ["--journal", `${work}/url.jsonl`]);
  // Started from another folder, the relay writes the journal where the test said.
  const done = spawnSync(argv[0], argv.slice(1), { cwd: elsewhere, input: "/clear\n", timeout: 30000 });
  assert.equal(done.status, 0, done.stderr.toString());
  assert.deepEqual(fs.readdirSync(elsewhere), []);
  assert.equal(readJournal(path.resolve(relative)).at(-1).end, "input");
});

// Bad options, each refused at once with the error and the words given;
// where it has a form in the relay's own syntax, the relay refuses that too.
const refused = [
  [{ start: -1 }, RangeError, /^dovrel: start must be a whole number of milliseconds from 0 to 100000000, not -1$/, ["--start", "-1"]],
  [{ start: 100000001 }, RangeError, /^dovrel: start must be .*, not 100000001$/, ["--start", "100000001"]],
  [{ start: 1.5 }, RangeError, /^dovrel: start must be .*, not 1\.5$/, ["--start", "1.5"]],
  [{ start: NaN }, RangeError, /^dovrel: start must be .*, not NaN$/],
  [{ start: "5" }, TypeError, /^dovrel: start must be .*, not "5"$/],
  [{ latency: [200] }, TypeError, /^dovrel: latency must be .* or an array of it and a jitter of the same kind, not \[200\]$/],
  [{ latency: [1, 2, 3] }, TypeError, /^dovrel: latency must .*, not \[1, 2, 3\]$/, ["--latency", "1:2:3"]],
  [{ latency: [0, 100000001] }, RangeError, /^dovrel: latency must .*, not \[0, 100000001\]$/, ["--latency", "0:100000001"]],
  [{ latency: { ms: 1 } }, TypeError, /^dovrel: latency must .*, not \[object Object\]$/],
  [{ slice: 0 }, RangeError, /^dovrel: slice must be a whole number of bytes from 1 to 1073741824, or an array/, ["--slice", "0"]],
  [{ slice: 2 ** 30 + 1 }, RangeError, /^dovrel: slice must .*, not 1073741825$/, ["--slice", "1073741825"]],
  [{ slice: [1, -1] }, RangeError, /^dovrel: slice must .*, not \[1, -1\]$/, ["--slice", "1:-1"]],
  [{ at: 1 }, RangeError, /^dovrel: at and then come together, not at=1 alone$/, ["--at", "1"]],
  [{ then: "stall" }, RangeError, /^dovrel: at and then come together, not then="stall" alone$/, ["--then", "stall"]],
  [{ at: [MAX_AT + 1n, 0], then: "close" }, RangeError, /^dovrel: at must be a reply's number from 0 to 9223372036854775807, or an array of it and a number of bytes/, ["--at", `${MAX_AT + 1n}:0`, "--then", "close"]],
  [{ at: -1, then: "close" }, RangeError, /^dovrel: at must .*, not -1$/, ["--at", "-1", "--then", "close"]],
  [{ at: 1, then: "exit:256" }, RangeError, /^dovrel: then must be "exit", "exit:STATUS" \(STATUS from 0 to 255\), "signal:NAME" \(NAME one of HUP, INT, .*, XFSZ, with or without SIG before it\), "stall" or "close", not "exit:256"$/, ["--at", "1", "--then", "exit:256"]],
  [{ at: 1, then: "exit:" }, RangeError, /^dovrel: then must .*, not "exit:"$/, ["--at", "1", "--then", "exit:"]],
  [{ at: 1, then: "signal:CHLD" }, RangeError, /^dovrel: then must .*, not "signal:CHLD"$/, ["--at", "1", "--then", "signal:CHLD"]],
  [{ at: 1, then: "signal:kill" }, RangeError, /^dovrel: then must .*, not "signal:kill"$/, ["--at", "1", "--then", "signal:kill"]],
  [{ at: 1, then: "stall:1" }, RangeError, /^dovrel: then must .*, not "stall:1"$/, ["--at", "1", "--then", "stall:1"]],
  [{ at: 1, then: 3 }, TypeError, /^dovrel: then must .*, not 3$/],
  [{ seed: MAX_SEED + 1n }, RangeError, /^dovrel: seed must be a whole number from 0 to 18446744073709551615, not 18446744073709551616n$/, ["--seed", `${MAX_SEED + 1n}`]],
  [{ journal: "" }, RangeError, /^dovrel: journal must be a path, not ""$/, ["--journal", ""]],
  [{ journal: 3 }, TypeError, /^dovrel: journal must be a path, not 3$/],
  [{ journal: new URL("https://example.com/j") }, RangeError, /^dovrel: journal must be a path, not \[object URL\]$/],
  [
    { journal: `${work}/none/j.jsonl` },
    RangeError,
    new RegExp(`^dovrel: journal must be in a folder that exists, not "${work}/none/j.jsonl": there is no folder "${work}/none"$`),
    ["--journal", `${work}/none/j.jsonl`],
  ],
  [{ binary: "" }, RangeError, /^dovrel: binary must be a path or a command's name, or an array of one and its arguments, not ""$/],
  [{ binary: [] }, RangeError, /^dovrel: binary must .*, not \[\]$/],
  [{ binary: ["dovrel", 1] }, TypeError, /^dovrel: binary must .*, not \["dovrel", 1\]$/],
  [{ binary: "a\0b" }, RangeError, /^dovrel: binary must .*, not "a\\x00b"$/],
  [{ lantency: 1 }, TypeError, /^dovrel: relayCommand has no option lantency; it has start, latency, slice, at, then, seed, journal, binary$/],
  ["--slice 1", TypeError, /^dovrel: relayCommand takes its options as an object, not "--slice 1"$/],
];

test("relayCommand refuses a bad value at once, naming the option; so does the relay", () => {
  for (const [options, type, message, raw] of refused) {
    assert.throws(() => relayCommand(options), (error) => error.constructor === type && message.test(error.message), String(message));
    if (!raw) continue;
    const done = spawnSync(relayPath, raw, { input: "", timeout: 30000 });
    assert.equal(done.status, 2, `${raw.join(" ")}: ${done.stderr}`);
    assert.equal(done.stdout.length, 0);
  }
});

test("readJournal leaves out a line still being written, and names a line that is no record", () => {
  const file = journalFile();
  // Every kind of record the relay writes, the last being written still.
  const all = [
    { pid: 7, console_pid: 8, ms: 0.5 },
    { n: 1, line: "/clear", ms: 1.5 },
    { n: 2, long_line: 70000, head: "x", tail: "y", ms: 1.75 },
    { n: 3, long_line: 65536, head_base64: "/w==", tail_base64: "/g==", ms: 1.8 },
    { n: 3, unnumbered: "long line", ms: 1.9 },
    { n: 4, unnumbered: "backlog", ms: 1.95 },
  ];
  fs.writeFileSync(file, `${all.map((r) => JSON.stringify(r)).join("\n")}\n{"end": "in`);
  assert.deepEqual(readJournal(file), all);
  fs.writeFileSync(file, '{"n": 1, "line": "/clear", "ms": 1.5}\n{"end": "in');
  assert.deepEqual(readJournal(file), [{ n: 1, line: "/clear", ms: 1.5 }]);
  assert.deepEqual(readJournal(new URL(`file://${file}`)), [{ n: 1, line: "/clear", ms: 1.5 }]);
  fs.appendFileSync(file, 'put", "status": 0, "ms": 2}\n["ms"]\n');
  assert.throws(() => readJournal(file), { message: `dovrel: line 3 of the journal ${file} is no record: "[\\"ms\\"]"` });
  assert.throws(() => readJournal(path.join(work, "none.jsonl")), { code: "ENOENT" });
  assert.throws(() => readJournal(7), TypeError);
});

// A small driver, as a project might write one: it starts the console, sends
// a line and reads until the reply's ending comes, within a timeout.
const ENDINGS = [protocol.ackReply, `${answers.cpu.context.slice(answers.cpu.context.lastIndexOf("\n") + 1)}\n${protocol.prompt}`];

function startDriver(argv, timeout) {
  const child = spawn(argv[0], argv.slice(1), { stdio: ["pipe", "pipe", "ignore"] });
  const reads = []; // the size of each read of standard output
  let output = Buffer.alloc(0);
  let ended = null;
  let wake = () => {};
  child.stdout.on("data", (data) => {
    reads.push(data.length);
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
    reads,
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

test("the driver reads a reply that comes one byte a write", { timeout: 120000 }, async () => {
  const journal = journalFile();
  const driver = startDriver(relayCommand({ slice: [1, 1], journal }), 60000);
  assert.equal((await driver.started).toString(), protocol.prompt);
  const sent = ["why is cpu high?", "/compact", Buffer.from("\xff category=latency", "latin1")];
  for (const line of sent) assert.deepEqual(await driver.ask(line), Buffer.from(replyFor(line)));
  assert.deepEqual(await driver.close(), { code: 0, signal: null });
  const total = Buffer.byteLength(protocol.prompt + sent.map(replyFor).join(""));
  // The relay writes each byte on its own, 1 ms apart. Node reads a child's
  // output from a socket, where nothing tells the relay what is still unread,
  // so a late read may take a few bytes at once; most still come alone.
  assert.equal(driver.reads.reduce((sum, size) => sum + size, 0), total);
  const alone = driver.reads.filter((size) => size === 1).length;
  assert.ok(alone >= total / 2, `only ${alone} of ${total} bytes came in reads of their own`);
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
  const asked = performance.now();
  await assert.rejects(driver.ask("why is cpu high?"), (error) => error.message === "timed out" && error.output.length === 0);
  const waited = performance.now() - asked;
  assert.ok(waited >= timeout - 5 && waited < timeout + 10000, `the timeout fired after ${waited} ms`);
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
    assert.deepEqual(relay.journal().at(-1), { end: "fault", status, ms: relay.journal().at(-1).ms }, then);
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
