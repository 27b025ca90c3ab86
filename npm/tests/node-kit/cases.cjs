"use strict";
// The kit's tests, one table for every runner: each runner's file passes
// the startSession it imported and registers every case as a test. The
// reference (written by test_node_kit.py from the release binary) gives each
// line of a dialogue with the reply the binary writes to it.
const assert = require("node:assert/strict");
const fs = require("node:fs");
const path = require("node:path");
const { binaryPath, protocol } = require("dovrel");

const reference = JSON.parse(fs.readFileSync(process.env.DOVREL_KIT_REFERENCE, "utf8"));
const lines = reference.lines.map((line) => ({
  ...line,
  bytes: Buffer.from(line.hex, "hex"),
  reply: Buffer.from(line.reply, "hex"),
}));
const bytes = (entries, direction, stream) =>
  Buffer.concat(entries.filter((e) => e.direction === direction && e.stream === stream).map((e) => e.data));

// A stand-in console with FAULT (see console.cjs), as a program of its own.
function consoleWith(fault) {
  const folder = path.join(process.env.DOVREL_KIT_WORK, "consoles");
  fs.mkdirSync(folder, { recursive: true });
  const file = path.join(folder, fault.replace(/[^a-z]+/g, "-"));
  const main = JSON.stringify(path.join(__dirname, "console.cjs"));
  const text = `#!/usr/bin/env node\nrequire(${main})(${JSON.stringify(fault)});\n`;
  if (!fs.existsSync(file) || fs.readFileSync(file, "utf8") !== text) {
    // Written whole under another name first: cases run side by side.
    const draft = `${file}.${process.pid}.${Math.random()}`;
    fs.writeFileSync(draft, text, { mode: 0o755 });
    fs.renameSync(draft, file);
  }
  return file;
}

// Sends the dialogue and checks each reply and the transcript; lines go as
// strings where they are valid UTF-8, when AS_TEXT.
async function dialogue(session, terminal, asText) {
  for (const line of lines) {
    const text = line.bytes.toString("utf8");
    const sent = asText && Buffer.from(text).equals(line.bytes) ? text : new Uint8Array(line.bytes);
    const reply = await session.send(sent);
    assert.equal(reply.kind, line.kind, line.hex);
    assert.ok(Buffer.from(reply.raw).equals(line.reply), `the reply to ${line.hex}`);
    assert.deepEqual(reply.attribution, line.attribution ?? undefined);
    assert.equal(reply.context, line.context ?? undefined);
  }
  const ending = await session.close();
  const { transcript } = session;
  const sentStream = terminal ? "terminal" : "stdin";
  const sent = Buffer.concat(lines.map((line) => Buffer.concat([line.bytes, Buffer.from("\n")])));
  assert.ok(bytes(transcript, "sent", sentStream).equals(sent));
  const stdout = Buffer.from(reference.stdout, "hex");
  const stderr = Buffer.from(reference.stderr, "hex");
  if (terminal) {
    assert.ok(bytes(transcript, "read", "terminal").equals(Buffer.concat([stderr, stdout])));
    // A hang-up ends dovrel by SIGHUP, or as the end of its input.
    assert.ok(ending.signal === "SIGHUP" || (ending.code === 0 && ending.signal === null), JSON.stringify(ending));
  } else {
    assert.ok(bytes(transcript, "read", "stdout").equals(stdout));
    assert.ok(bytes(transcript, "read", "stderr").equals(stderr));
    assert.deepEqual(ending, { code: 0, signal: null });
    // Each line was sent once the reply before it had come whole.
    let read = 0;
    let replies = protocol.prompt.length;
    let index = 0;
    for (const entry of transcript) {
      if (entry.direction === "sent") {
        assert.equal(read, replies, `what was read before line ${index}`);
        replies += lines[index++].reply.length;
      } else if (entry.stream === "stdout") {
        read += entry.data.length;
      }
    }
  }
}

// Each fault, where the kit's error comes (at the start, at the analysis
// line, or at close or before: output that comes after a reply is seen when
// the next line is sent, or at the end), and what it says.
const FAULTS = [
  ["wrong banner", "start", /banner on standard error is "All tools are not trusted .*differs .* at byte 16/],
  ["no prompt", "start", /no first prompt marker with the banner within 3000 ms \(dovrel is still running\); on standard output it wrote nothing/],
  ["a byte changed", "send", /the reply to "why is cpu high\?" is an analysis reply that differs: .*; it differs from the \d+ bytes expected at byte \d+: expected .*, got /],
  ["an ack for an analysis", "send", /is an ack reply \(ok LF and the prompt marker\), not an analysis reply: "ok\\n> "/],
  ["the line echoed", "send", /is an analysis reply that differs: "why is cpu high\?\\n\\x1b\[33mI understand.* at byte 0/],
  ["cut short, then ends", "send", /dovrel ended with exit status 0 before the end of the reply to "why is cpu high\?" came; .* it wrote \d+ bytes, .*the first \d+ of the \d+ bytes expected/],
  ["cut short, then stalls", "send", /no end of the reply to "why is cpu high\?" within 3000 ms \(dovrel is still running\); .*the first \d+ of the \d+ bytes expected/],
  ["ends at a line", "send", /dovrel ended with exit status 0 before the end of the reply .* it wrote nothing of the \d+ bytes expected/],
  ["killed at a line", "send", /dovrel ended by SIGKILL before the end of the reply .* it wrote nothing/],
  ["stalls at a line", "send", /no end of the reply to "why is cpu high\?" within 3000 ms .* it wrote nothing/],
  ["a byte more", "later", /it wrote "x" (before the line "\/compact" was sent|after the last reply|after its input closed)|the reply to "\/compact" is an ack reply that differs: "xok/],
  ["a line on standard error", "later", /it wrote "warning: slow\\n" on standard error (before the line "\/compact" was sent|after the last reply|after its input closed)/],
  ["runs on at the end", "close", /no end of dovrel after its input closed within 3000 ms \(dovrel is still running\)/],
];
// On a terminal both streams are one, and a hang-up ends any console.
const ON_A_TERMINAL = {
  "wrong banner": ["start", /does not start as dovrel does: it wrote "All tools are not trusted .*differs .* at byte 16/],
  "no prompt": ["start", /no first prompt marker with the banner within 3000 ms \(dovrel is still running\); on the terminal it wrote 90 bytes/],
  "a line on standard error": ["send", /is an analysis reply that differs: "warning: slow\\n/],
  "runs on at the end": null,
};

async function fails(startSession, fault, where, pattern, terminal) {
  const binary = consoleWith(fault);
  const options = { binary, terminal, timeout: 3000 };
  if (where === "start") return assert.rejects(startSession(options), pattern);
  const session = await startSession(options);
  await session.send("/compact");
  const analysis = session.send("why is cpu high?");
  if (where === "send") {
    await assert.rejects(analysis, pattern);
    await assert.rejects(session.send("/compact"), /the session failed before: /);
  } else {
    await analysis;
    const rest = where === "later" ? session.send("/compact").then(() => session.close()) : session.close();
    await assert.rejects(rest, pattern);
  }
  // The console is ended; close() gives how, and leaves nothing running.
  const ending = await session.close();
  assert.ok(ending.signal !== null || ending.code !== null, JSON.stringify(ending));
  return undefined;
}

// Each case gets a startSession whose sessions are closed after it, passed
// or failed, so that none is left running.
function closingAll(startSession, run) {
  return async () => {
    const sessions = [];
    const start = (options) => startSession(options).then((session) => (sessions.push(session), session));
    try {
      await run(start);
    } finally {
      await Promise.all(sessions.map((session) => session.close().catch(() => {})));
    }
  };
}

module.exports = function cases(startSession) {
  const list = [];
  for (const terminal of [false, true]) {
    const how = terminal ? "on a terminal" : "over pipes";
    list.push([`a dialogue ${how} gets the binary's replies, lines as bytes`, async (startSession) => {
      await dialogue(await startSession({ terminal }), terminal, false);
    }]);
    list.push([`a dialogue ${how} gets the binary's replies, lines as strings`, async (startSession) => {
      await dialogue(await startSession({ terminal }), terminal, true);
    }]);
    list.push([`a stand-in console without fault ${how} passes the dialogue`, async (startSession) => {
      await dialogue(await startSession({ terminal, binary: consoleWith("none") }), terminal, false);
    }]);
    for (const row of FAULTS) {
      const fault = row[0];
      const found = terminal && fault in ON_A_TERMINAL ? ON_A_TERMINAL[fault] : row.slice(1);
      if (found === null) continue;
      const [where, pattern] = found;
      list.push([`a console ${how} whose fault is "${fault}" fails at the ${where}`,
        (start) => fails(start, fault, where, pattern, terminal)]);
    }
  }
  list.push(["sessions side by side, over pipes and on terminals", async (startSession) => {
    const sessions = await Promise.all([false, true, false, true, false, true, false, true].map((terminal) =>
      startSession({ terminal }).then((s) => ({ s, terminal }))));
    await Promise.all(sessions.map(({ s, terminal }) => dialogue(s, terminal, true)));
  }]);
  list.push(["a program that cannot run fails at the start", async (startSession) => {
    const missing = path.join(process.env.DOVREL_KIT_WORK, "no-such-program");
    await assert.rejects(startSession({ binary: missing }), new RegExp(`cannot run ${missing}: .*ENOENT`));
    await assert.rejects(startSession({ binary: missing, terminal: true }),
      /dovrel ended with exit status 127 before the first prompt marker with the banner came; .*no-such-program/);
  }]);
  list.push(["wrong calls reject and leave the session going", async (startSession) => {
    const session = await startSession({ binary: binaryPath });
    await assert.rejects(session.send("two\nlines"), TypeError);
    await assert.rejects(session.send(42), TypeError);
    await assert.rejects(session.send("x".repeat(protocol.lineLimit)), RangeError);
    assert.equal((await session.send("x".repeat(protocol.lineLimit - 1))).kind, "analysis");
    await assert.rejects(startSession({ timeout: 0 }), TypeError);
    await assert.rejects(startSession({ terminal: "yes" }), TypeError);
    // Calls wait their turn.
    const kinds = await Promise.all(["/clear", "", "why?"].map((l) => session.send(l).then((r) => r.kind)));
    assert.deepEqual(kinds, ["ack", "prompt", "analysis"]);
    assert.deepEqual(await session.close(), { code: 0, signal: null });
    await assert.rejects(session.send("/clear"), /the session is closed/);
  }]);
  return list.map(([name, run]) => [name, closingAll(startSession, run)]);
};
