"use strict";
// The relay: the command that starts it with a test's options, and its
// journal read back. What the options, faults and records are comes from the
// relay's own description of itself (protocol.json's "relay"); what the kit
// says of them from the kit's "relay" table, which the pip package reads too.

const { spawnSync } = require("node:child_process");
const fs = require("node:fs");
const os = require("node:os");
const path = require("node:path");
const { fileURLToPath } = require("node:url");
const { _programPath: programPath } = require("../index.js");
const { kit, relay: described, protocol } = require("../protocol.json");
const { _show: show, _shown: shown, _fill: fill, _checkOptions: checkOptions } = require("./session.js");

const relay = kit.relay;
const OPTIONS = new Map(described.options.map((option) => [option.name, option]));
// The options that run alone, with no other, and those that start no console.
const ALONE = described.options.filter((option) => option.alone).map(({ name }) => name);
const NO_COMMAND = described.options.filter((option) => option.no_command).map(({ name }) => name);
const WORDS = { pair: "an array", list: "an array", bytes: "a Uint8Array" };
// relayCommand's options: the relay's, more faults, and the console.
const NAMES = [...OPTIONS.keys(), "faults", "binary"];
// The options given as often as they come, paired in order (at and then).
const PAIRED = [...OPTIONS.values()].filter((option) => option.times !== undefined).map(({ name }) => name);
// A piece's gap: a time, as the description bounds one.
const GAP = described.options.flatMap((option) => option.numbers).find(({ what }) => what.endsWith(` ${relay.time}`));
// The end's status and signal: as the faults that end so take them.
const STATUS = described.faults.find(({ argument }) => argument && argument.one_of === undefined).argument;
const SIGNAL = described.faults.find(({ argument }) => argument?.one_of !== undefined).argument;
const KINDS = new Map(described.records.map((kind) => [kind.name, kind]));

// The relays relayFixture made whose tests have not ended, ended at once
// when this process exits (see endNow).
const unfinished = new Set();
process.on("exit", () => unfinished.forEach(endNow));

// What option NAME's value must be, composed from the description.
function rule(name) {
  const rules = relay.rules;
  if (name === "gap" || name === "status") return fill(rules.number, name === "gap" ? GAP : STATUS);
  if (name === "signal") return fill(rules.signal, { example: described.signals[0], ...SIGNAL });
  const option = OPTIONS.get(name);
  if (!option) {
    const said = { fault: fill(rules.fault, WORDS), turn: fill(rules.turn, WORDS) };
    return fill(rules[name] ?? kit.rules[name], { limit: protocol.lineLimit, ...said, ...WORDS });
  }
  if (option.takes === "fault") return option.rule;
  if (option.takes === "path") return rules.path;
  const parts = option.numbers.map((number) => fill(rules.number, number));
  if (option.takes === "number_text") parts.push(fill(rules.text, option.text));
  let said = parts.length === 2 ? fill(rules.numbers, { first: parts[0], second: parts[1], ...WORDS }) : parts[0];
  const timed = option.timed;
  if (timed) {
    said = fill(rules.timed, { rule: said, first: option.numbers[0].name, timed: timed.name, bounds: fill(rules.number, timed) });
  }
  return said;
}

// An error of TYPE for option NAME's VALUE; FRACTION, a time given as a
// fraction, says that times are in milliseconds.
function relayRefused(Type, name, value, fraction, label = name) {
  let message = fill(kit.argument, { name: label, rule: rule(name), value: shown(value) });
  if (fraction !== undefined) {
    const ms = Number((fraction * 1000).toPrecision(12));
    message = fill(relay.fraction, { message, ms, value: fraction });
  }
  return new Type(message);
}

// VALUE, a whole number within NUMBER's bounds, as the relay takes it; an
// error shows GIVEN, the value it is part of. Where NUMBER has decimals,
// VALUE may have as many.
function whole(name, value, number, given, label) {
  if (typeof value === "number") {
    if (number.decimals !== undefined) return places(name, value, number, given, label);
    if (!Number.isInteger(value)) {
      const time = number.what.endsWith(` ${relay.time}`) && Number.isFinite(value);
      throw relayRefused(RangeError, name, given, time ? value : undefined, label);
    }
    value = BigInt(value);
  } else if (typeof value !== "bigint" || number.decimals !== undefined) {
    throw relayRefused(TypeError, name, given, undefined, label);
  }
  if (value < BigInt(number.least) || value > BigInt(number.most)) throw relayRefused(RangeError, name, given, undefined, label);
  return String(value);
}

// TEXT, a decimal number as JavaScript writes one, times 10 to PLACES, as a
// BigInt; null where that is no whole number.
function scaled(text, places) {
  const [, digits, fraction = "", exponent = "0"] = /^(\d+)(?:\.(\d+))?(?:e([+-]\d+))?$/.exec(text);
  const shift = places - fraction.length + Number(exponent);
  const all = BigInt(digits + fraction);
  if (shift >= 0) return all * 10n ** BigInt(shift);
  return all % 10n ** BigInt(-shift) === 0n ? all / 10n ** BigInt(-shift) : null;
}

// VALUE, a number of at most NUMBER's decimals within its bounds, written as
// JavaScript writes it.
function places(name, value, number, given, label) {
  const text = String(value);
  const refused = () => relayRefused(RangeError, name, given, undefined, label);
  if (!Number.isFinite(value) || value < 0) throw refused();
  const n = Number(number.decimals);
  const v = scaled(text, n);
  if (v === null || v < scaled(number.least, n) || v > scaled(number.most, n)) throw refused();
  return text;
}

// VALUE as option NAME takes it: A, or for an option of two numbers an
// array of two, A:B; where it takes a time after A, the text A@T too.
function numbers(name, value, label) {
  const option = OPTIONS.get(name);
  const parts = option.numbers;
  if (typeof value === "string" && option.timed) {
    const at = value.indexOf("@");
    if (at < 0 || !isDecimal(value.slice(0, at), parts[0]) || !isDecimal(value.slice(at + 1), option.timed)) {
      throw relayRefused(RangeError, name, value, undefined, label);
    }
    return value;
  }
  if (!Array.isArray(value)) return whole(name, value, parts[0], value, label);
  if (parts.length !== 2 || value.length !== 2) throw relayRefused(TypeError, name, value, undefined, label);
  return value.map((part, i) => whole(name, part, parts[i], value, label)).join(":");
}

// VALUE as option NAME takes it: A, or an array of A and a text within the
// description's bounds in bytes, A:TEXT.
function numberText(name, value, label) {
  const option = OPTIONS.get(name);
  if (!Array.isArray(value)) return whole(name, value, option.numbers[0], value, label);
  if (value.length !== 2 || typeof value[1] !== "string") throw relayRefused(TypeError, name, value, undefined, label);
  const first = whole(name, value[0], option.numbers[0], value, label);
  const size = value[1].isWellFormed() ? Buffer.byteLength(value[1]) : -1;
  if (value[1].includes("\0") || size < Number(option.text.least) || size > Number(option.text.most)) {
    throw relayRefused(RangeError, name, value, undefined, label);
  }
  return `${first}:${value[1]}`;
}

// Whether TEXT is a number in ARGUMENT's bounds, in decimal as the
// description writes one: without leading zeros.
function isDecimal(text, argument) {
  if (!/^(0|[1-9][0-9]*)$/.test(text)) return false;
  return BigInt(text) >= BigInt(argument.least) && BigInt(text) <= BigInt(argument.most);
}

// VALUE, one of the description's faults: its name alone where its argument
// is absent or has a default, else NAME:ARGUMENT.
function fault(name, value, label) {
  if (typeof value !== "string") throw relayRefused(TypeError, name, value, undefined, label);
  const colon = value.indexOf(":");
  const kind = colon < 0 ? value : value.slice(0, colon);
  const rest = value.slice(colon + 1);
  for (const { name: faultName, argument } of described.faults) {
    if (faultName !== kind) continue;
    if (colon < 0) {
      if (!argument || argument.default !== undefined) return value;
    } else if (argument?.one_of !== undefined) {
      const prefix = argument.prefix ?? "";
      const bare = prefix && rest.startsWith(prefix) ? rest.slice(prefix.length) : rest;
      if (described[argument.one_of].includes(bare)) return value;
    } else if (argument && isDecimal(rest, argument)) {
      return value;
    }
  }
  throw relayRefused(RangeError, name, value, undefined, label);
}

// VALUE, a path (or a file: URL); one with a folder in it made absolute, so
// that the relay finds it from any folder. The folder of an option's path
// must exist, or the relay would exit with status 2 inside the driver. An
// error shows GIVEN, the value it is part of.
function pathOf(name, value, given = value) {
  let text = value;
  if (value instanceof URL) {
    try {
      text = fileURLToPath(value);
    } catch {
      throw relayRefused(RangeError, name, given);
    }
  } else if (typeof value !== "string") {
    throw relayRefused(TypeError, name, given);
  }
  if (text === "" || text.includes("\0")) throw relayRefused(RangeError, name, given);
  if (!OPTIONS.has(name)) return text.includes("/") ? path.resolve(text) : text;
  const file = path.resolve(text);
  const folder = path.dirname(file);
  if (!isFolder(folder)) throw new RangeError(fill(relay.folder, { name, value: shown(value), folder: shown(folder) }));
  return file;
}

function isFolder(name) {
  try {
    return fs.statSync(name).isDirectory();
  } catch {
    return false;
  }
}

function command(value) {
  if (!Array.isArray(value)) return [pathOf("binary", value)];
  if (value.length === 0) throw relayRefused(RangeError, "binary", value);
  if (!value.slice(1).every((arg) => typeof arg === "string" && !arg.includes("\0"))) {
    throw relayRefused(TypeError, "binary", value);
  }
  return [pathOf("binary", value[0], value), ...value.slice(1)];
}

const TAKE = { numbers, fault, path: pathOf, number_text: numberText };
const relayPath = programPath("dovrel-relay");

// The arguments of at and then, and of each [at, then] of FAULTS, each
// pair's flags in turn, as the relay pairs them in order.
function faultArgs(at, then, faults) {
  const pairs = [];
  if (at !== undefined || then !== undefined) pairs.push([at, then, null]);
  if (faults !== undefined) {
    if (!Array.isArray(faults)) throw relayRefused(TypeError, "faults", faults);
    faults.forEach((item, index) => {
      if (!Array.isArray(item) || item.length !== 2) {
        throw relayRefused(TypeError, "fault", item, undefined, fill(relay.item, { index }));
      }
      pairs.push([item[0], item[1], index]);
    });
  }
  const times = Math.min(...PAIRED.map((name) => Number(OPTIONS.get(name).times)));
  if (pairs.length > times) throw new RangeError(fill(relay.many, { times, count: pairs.length }));
  const argv = [];
  for (const [first, second, place] of pairs) {
    [first, second].forEach((value, i) => {
      const name = PAIRED[i];
      const option = OPTIONS.get(name);
      const label = place === null ? name : fill(relay.part, { name, index: place });
      if (value !== undefined || place !== null) argv.push(option.flag, TAKE[option.takes](name, value, label));
    });
  }
  return argv;
}

/**
 * The argv that starts dovrel-relay with OPTIONS, for a driver to spawn in
 * place of dovrel: relayPath, then each option given, in the order of the
 * relay's description, then the console.
 */
function relayCommand(options = {}) {
  checkOptions("relayCommand", options, NAMES);
  const argv = [relayPath];
  for (const [name, option] of OPTIONS) {
    if (name === PAIRED[0]) argv.push(...faultArgs(options.at, options.then, options.faults));
    else if (options[name] !== undefined && !PAIRED.includes(name)) argv.push(option.flag, TAKE[option.takes](name, options[name]));
  }
  for (const [name, { needs }] of OPTIONS) {
    if (options[name] !== undefined && needs !== undefined && options[needs] === undefined) {
      throw new RangeError(fill(relay.together, { name, needs, value: shown(options[name]) }));
    }
  }
  for (const name of ALONE) {
    const other = NAMES.find((key) => key !== name && key !== "binary" && options[key] !== undefined);
    if (options[name] !== undefined && other !== undefined) {
      throw new RangeError(fill(relay.apart, { name, other, value: shown(options[other]) }));
    }
  }
  if (options.binary !== undefined) {
    for (const name of NO_COMMAND) {
      if (options[name] !== undefined) throw new RangeError(fill(relay.console, { name, value: shown(options.binary) }));
    }
    argv.push(relay.separator, ...command(options.binary));
  }
  return argv;
}

// The key that tells a record of KIND from the others: its first but n.
const telling = (kind) => kind.keys.find(({ key }) => key !== "n").key;

function holds({ holds: what, names }, value) {
  if (what === "number") return Number.isInteger(value);
  if (what === "ms") return typeof value === "number";
  if (what === "name") return names.includes(value);
  return typeof value === "string";
}

// The name of the description's kind of record RECORD is, or null if it is
// none: an object that holds each key of its kind as it says, and no other;
// a text key K as text, or its bytes in base64 as K_base64.
function kindOf(record) {
  if (record === null || typeof record !== "object" || Array.isArray(record)) return null;
  for (const kind of described.records) {
    const tell = telling(kind);
    if (!Object.hasOwn(record, tell) && !Object.hasOwn(record, `${tell}_base64`)) continue;
    const found = [];
    for (const key of kind.keys) {
      const names = key.holds === "text" ? [key.key, `${key.key}_base64`] : [key.key];
      const present = names.filter((name) => Object.hasOwn(record, name));
      if (present.length === 0 && key.optional) continue;
      if (present.length !== 1) return null;
      const value = record[present[0]];
      if (!(present[0] === key.key ? holds(key, value) : typeof value === "string")) return null;
      found.push(present[0]);
    }
    return found.length === Object.keys(record).length ? kind.name : null;
  }
  return null;
}

/**
 * The records of the relay's journal FILE, in order. It may be read while
 * the relay runs: a last line without its LF is still being written, and
 * is left out.
 */
function readJournal(file) {
  const name = file instanceof URL ? file.href : file;
  if (typeof name !== "string") throw relayRefused(TypeError, "journal", file);
  if (name === "") throw relayRefused(RangeError, "journal", file);
  return parse(fs.readFileSync(file), name);
}

// JSON is UTF-8: a line that is not is no record.
const UTF8 = new TextDecoder("utf-8", { fatal: true });

// The records of DATA, the lines of the journal NAME after its first BEFORE.
function parse(data, name, before = 0) {
  const lines = [];
  for (let start = 0, end; (end = data.indexOf(0x0a, start)) >= 0; start = end + 1) lines.push(data.subarray(start, end));
  return lines.map((line, index) => {
    let record;
    try {
      record = JSON.parse(UTF8.decode(line));
    } catch {
      record = null;
    }
    if (kindOf(record) === null) {
      throw new RangeError(fill(relay.journal, { number: before + index + 1, path: name, got: show(line) }));
    }
    return record;
  });
}

// The fixture: a relay made for one test, and ended after it. What it knows
// of the relay comes from its journal, since the driver starts the relay.
const REPORT = relay.report;
// How long what a test left may take to end by itself (a driver's kill still
// on its way, a relay writing its end) before it counts as left running, and
// how long one killed may take to go; how often to look.
const GRACE_MS = 1000;
const GONE_MS = 10000;
const POLL_MS = 20;
// A process counts as the one a journal names only if it started before the
// journal's last write, give or take this many seconds: a pid used again
// later is another process's. ps tells the age in whole seconds.
const SLACK_S = 1;
const PROC = fs.existsSync("/proc/self/stat");
const CLOCK_TICKS = 100; // what /proc/PID/stat counts in (USER_HZ) on Linux
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// How many seconds ago process PID started; null if it does not run (a
// zombie has ended) or cannot be told.
function age(pid) {
  if (!(pid > 0)) return null;
  if (PROC) {
    let fields;
    let uptime;
    try {
      const stat = fs.readFileSync(`/proc/${pid}/stat`, "latin1");
      fields = stat.slice(stat.lastIndexOf(")") + 1).trim().split(/\s+/);
      uptime = Number(fs.readFileSync("/proc/uptime", "latin1").split(" ")[0]);
    } catch {
      return null;
    }
    if (fields[0] === "Z" || fields[0] === "X") return null;
    return uptime - Number(fields[19]) / CLOCK_TICKS;
  }
  const done = spawnSync("ps", ["-o", "stat=", "-o", "etime=", "-p", String(pid)], {
    stdio: ["ignore", "pipe", "ignore"],
    timeout: 30000,
  });
  const words = String(done.stdout ?? "").trim().split(/\s+/);
  if (done.status !== 0 || words.length !== 2 || words[0].startsWith("Z")) return null;
  const dash = words[1].lastIndexOf("-"); // [[DD-]HH:]MM:SS
  const days = dash < 0 ? 0 : Number(words[1].slice(0, dash));
  return words[1].slice(dash + 1).split(":").reduce((seconds, part) => seconds * 60 + Number(part), 0) + days * 86400;
}

// Whether PID runs and started before the journal's last write, at WRITTEN
// (ms since the epoch): so that it is the process the journal names.
function ours(pid, written) {
  const seconds = age(pid);
  return seconds !== null && seconds + SLACK_S >= (Date.now() - written) / 1000;
}

// The journal FILE's bytes and where a relay's own records begin in them,
// OFFSET; null if FILE is missing or no regular file (a FIFO, which reading
// could block on).
function own(file, offset) {
  let stat;
  try {
    stat = fs.statSync(file);
  } catch (error) {
    if (error.code === "ENOENT") return null;
    throw error;
  }
  if (!stat.isFile()) return null;
  const data = fs.readFileSync(file);
  return { data, offset: offset <= data.length ? offset : 0, written: stat.mtimeMs };
}

// The records a relay wrote to its journal after OFFSET.
function records(file, offset) {
  const found = own(file, offset);
  if (!found) return [];
  const { data, offset: at } = found;
  let before = 0;
  for (let i = data.indexOf(0x0a); i >= 0 && i < at; i = data.indexOf(0x0a, i + 1)) before++;
  return parse(data.subarray(at), file, before);
}

// The starts with no end record: the relay's pid, and its console's unless a
// fault came, which ended it.
function left(found) {
  const starts = [];
  for (const record of found) {
    const kind = kindOf(record);
    if (kind === "start") starts.push([record.pid, record.console_pid]);
    else if (starts.length && kind === "fault") starts.at(-1)[1] = null;
    else if (starts.length && kind === "end") starts.pop();
  }
  return starts;
}

// Why the journal FILE holds no record: the relay's own open of it, tried
// now, without leaving a file that was not there.
function noRecord(file) {
  const { O_WRONLY, O_APPEND, O_NONBLOCK, O_CREAT, O_EXCL } = fs.constants;
  const flags = O_WRONLY | O_APPEND | O_NONBLOCK;
  let fd;
  let made = false;
  try {
    try {
      fd = fs.openSync(file, flags);
    } catch (error) {
      if (error.code !== "ENOENT") throw error;
      fd = fs.openSync(file, flags | O_CREAT | O_EXCL, 0o666);
      made = true;
    }
  } catch (error) {
    return fill(REPORT.refused, { error: error.code });
  }
  fs.closeSync(fd);
  if (made) {
    fs.unlinkSync(file);
    return REPORT.not_started;
  }
  return fs.statSync(file).isFile() ? REPORT.no_record : REPORT.not_file;
}

// ARG as a POSIX shell reads it, as Python's shlex.quote gives it.
function shellWord(arg) {
  if (arg !== "" && !/[^A-Za-z0-9_@%+=:,./-]/.test(arg)) return arg;
  return `'${arg.replace(/'/g, `'"'"'`)}'`;
}

// The relay's command and the records it wrote, each cut to transcript_limit
// bytes, or why there are none: the lines a failing test's output shows.
function journalLines(made) {
  const lines = [REPORT.heading, fill(REPORT.command, { command: made.command.map(shellWord).join(" ") })];
  if (made.alone) return [...lines, fill(REPORT.alone, { name: ALONE[0] })];
  let found;
  try {
    found = own(made.path, made.offset);
  } catch (error) {
    return [...lines, fill(REPORT.unreadable, { error: error.code })];
  }
  const written = [];
  if (found) {
    const { data, offset } = found;
    for (let start = offset, end; start < data.length; start = end + 1) {
      end = data.indexOf(0x0a, start);
      if (end < 0) end = data.length;
      const line = data.subarray(start, end);
      // Each record is JSON: one line, in UTF-8, with no control character.
      if (line.length) written.push(line.length <= kit.transcript_limit ? line.toString("utf8") : show(line, kit.transcript_limit));
    }
  }
  return [...lines, ...(written.length ? written : [noRecord(made.path)]), ...mismatches(made)];
}

// The line that says the relay ended on a mismatch, and what differs; none
// if it did not.
function mismatches(made) {
  let found;
  try {
    found = records(made.path, made.offset);
  } catch {
    return [];
  }
  const said = found.filter((record) => kindOf(record) === "mismatch");
  const ends = found.filter((record) => kindOf(record) === "end");
  if (!said.length || !ends.length || ends.at(-1).end !== kindOf(said.at(-1))) return [];
  const kind = kindOf(said.at(-1));
  const record = said.at(-1);
  const mismatch = Object.hasOwn(record, kind) ? record[kind] : show(Buffer.from(record[`${kind}_base64`], "base64"));
  return [fill(REPORT.mismatch, { mismatch })];
}

// Ends by SIGKILL what MADE left running, its relay and its console, which a
// relay killed by SIGKILL cannot end on macOS; resolves to a line for each.
async function endLeft(made) {
  let found;
  try {
    const written = fs.statSync(made.path).mtimeMs;
    found = left(records(made.path, made.offset)).map((start) => ({ start, written }));
  } catch {
    return [];
  }
  const pids = found.flatMap(({ start }) => start.filter((pid) => pid !== null));
  // A driver's kill may still be on its way.
  for (const deadline = Date.now() + GRACE_MS; pids.some((pid) => age(pid) !== null) && Date.now() < deadline; ) {
    await sleep(POLL_MS);
  }
  const ended = [];
  const killed = [];
  for (const { start, written } of found) {
    const [pid, consolePid] = start;
    const kill = start.filter((p) => p !== null && ours(p, written));
    if (!kill.length) continue;
    for (const p of kill) {
      try {
        process.kill(p, "SIGKILL");
      } catch {
        // It has ended since.
      }
    }
    killed.push(...kill);
    const which = kill.length === 2 ? "both" : kill[0] === pid ? "relay" : "console";
    ended.push(fill(relay.left[which], { pid, console_pid: consolePid ?? "none", path: made.path }));
  }
  for (const deadline = Date.now() + GONE_MS; killed.some((pid) => age(pid) !== null) && Date.now() < deadline; ) {
    await sleep(POLL_MS);
  }
  return ended;
}

// Ends by SIGKILL what MADE left running, at once and saying nothing: as
// this process exits before MADE's test has ended.
function endNow(made) {
  try {
    const written = fs.statSync(made.path).mtimeMs;
    for (const start of left(records(made.path, made.offset))) {
      for (const pid of start) if (pid !== null && ours(pid, written)) process.kill(pid, "SIGKILL");
    }
  } catch {
    // Nothing of it to end.
  }
}

// What relayFixture does after its test: ends what the test left, and gives
// the lines to show, the journal's only where the test FAILED; then removes
// the journal's folder, if the fixture made it.
async function finish(made, failed) {
  unfinished.delete(made);
  try {
    const ended = await endLeft(made);
    return { journal: failed ? [...journalLines(made), ...ended] : [], ended };
  } finally {
    if (made.folder) fs.rmSync(made.folder, { recursive: true, force: true });
  }
}

function journalError(lines) {
  const [heading, ...rest] = lines;
  const error = new Error(rest.join("\n"));
  error.name = heading;
  error.stack = `${heading}: ${error.message}`; // no frames: they would be the kit's
  return error;
}

// jest-circus's event handlers: what its addEventHandler adds to. dovrel
// cannot require jest-circus itself, which a project need not hoist.
const JEST_HANDLERS = Symbol.for("EVENT_HANDLERS");

// Has FINISH run after the test of T, node:test's TestContext, Vitest's test
// context or Jest's expect, and its lines shown in the way of that runner.
function afterTest(t, run) {
  const isObject = t !== null && (typeof t === "object" || typeof t === "function");
  if (isObject && typeof t.after === "function" && typeof t.diagnostic === "function") {
    // node:test: after hooks run in the order they were made, and see
    // whether the test passed.
    t.after(async () => {
      const { journal, ended } = await run(t.passed !== true);
      for (const line of journal.length ? journal : ended) t.diagnostic(line);
    });
    return;
  }
  if (isObject && typeof t.onTestFinished === "function") {
    // Vitest: an error of an onTestFinished hook joins those of a failing test.
    t.onTestFinished(async (context) => {
      const { journal, ended } = await run(context.task.result?.state === "fail");
      if (journal.length) throw journalError(journal);
      if (ended.length) console.warn(ended.join("\n"));
    });
    return;
  }
  const handlers = globalThis[JEST_HANDLERS];
  const test = isObject && typeof t.getState === "function" ? t.getState().currentTestIdentity?.() : undefined;
  if (!test || !Array.isArray(handlers)) throw relayRefused(TypeError, "t", t);
  // Jest: test_done comes after the test's afterEach hooks, for concurrent
  // tests too, which run none; an error added to the test's is reported with
  // them. A handler stays once done: removing it would skip the next.
  let done = false;
  handlers.push(async (event) => {
    if (done || event.name !== "test_done" || event.test !== test) return;
    done = true;
    const { journal, ended } = await run(test.errors.length > 0);
    if (journal.length) test.errors.push(journalError(journal));
    else if (ended.length) console.warn(ended.join("\n"));
  });
}

/**
 * A relay for the test whose context is T, made with relayCommand's OPTIONS:
 * the journal in a temporary folder of its own, unless options.journal names
 * one, and the console DOVREL_BINARY, if set. After the test it ends what
 * the test left running, shows the journal if the test failed, and removes
 * that folder.
 */
function relayFixture(t, options = {}) {
  if (options === null || typeof options !== "object" || Array.isArray(options)) {
    throw new TypeError(`dovrel: relayFixture takes its options as an object, not ${shown(options)}`);
  }
  const given = { ...options };
  // A replay starts no console, and a check takes no journal.
  const alone = ALONE.some((name) => given[name] !== undefined);
  if (given.binary === undefined && given.replay === undefined && process.env.DOVREL_BINARY) {
    given.binary = process.env.DOVREL_BINARY;
  }
  relayCommand(given); // refuses a bad option before a folder is made
  const folder = given.journal === undefined ? fs.mkdtempSync(path.join(os.tmpdir(), "dovrel-relay-")) : null;
  const file = folder ? path.join(folder, "journal.jsonl") : pathOf("journal", given.journal); // as relayCommand makes it
  if (folder && !alone) given.journal = file;
  const command = relayCommand(given);
  const found = own(file, 0);
  const made = { command, path: file, offset: found ? found.data.length : 0, folder, alone };
  try {
    afterTest(t, (failed) => finish(made, failed));
  } catch (error) {
    if (folder) fs.rmSync(folder, { recursive: true, force: true });
    throw error;
  }
  unfinished.add(made);
  // The latest start's first record, and the end record after it: the only
  // record of a relay whose console could not run.
  const latest = () => {
    let start = null;
    let end = null;
    for (const record of records(file, made.offset)) {
      const kind = kindOf(record);
      if (kind === "start") [start, end] = [record, null];
      else if (kind === "end") end = record;
    }
    return { start, end };
  };
  return Object.freeze({
    command,
    path: file,
    journal: () => (own(file, 0) ? readJournal(file) : []),
    get pid() {
      return latest().start?.pid ?? null;
    },
    get consolePid() {
      return latest().start?.console_pid ?? null;
    },
    get status() {
      return latest().end?.status ?? null;
    },
  });
}

// A record of KIND, VALUES its keys' in the description's order, its
// optional keys where given; a text key's bytes that are not UTF-8 in base64.
function recordOf(kind, ...values) {
  const record = {};
  KINDS.get(kind).keys.forEach((key, i) => {
    let value = values[i];
    let name = key.key;
    if (value === undefined && key.optional) return;
    if (key.holds === "text" && value instanceof Uint8Array) {
      try {
        value = UTF8.decode(value);
      } catch {
        name = `${name}_base64`;
        value = Buffer.from(value).toString("base64");
      }
    }
    record[name] = value;
  });
  return record;
}

function textOf(value, name) {
  if (typeof value === "string") {
    if (!value.isWellFormed()) throw relayRefused(RangeError, "reply", value, undefined, name);
    return Buffer.from(value, "utf8");
  }
  if (value instanceof Uint8Array) return Buffer.from(value);
  throw relayRefused(TypeError, "reply", value, undefined, name);
}

// REPLY's pieces: each gap, its bytes, and its stream's kind of record.
function piecesOf(reply, name) {
  const [out, err] = ["out", "err"].map((kind) => telling(KINDS.get(kind)));
  if (!Array.isArray(reply)) return [[0, textOf(reply, name), out]];
  return reply.map((piece, index) => {
    const label = `${name}[${index}]`;
    if (!Array.isArray(piece) || piece.length < 2 || piece.length > 3 || (piece.length === 3 && piece[2] !== err)) {
      throw relayRefused(TypeError, "reply", piece, undefined, label);
    }
    const gap = Number(whole("gap", piece[0], GAP, piece[0], `${label}[0]`));
    return [gap, textOf(piece[1], `${label}[1]`), piece.length === 3 ? err : out];
  });
}

function lineOf(value, name) {
  let data = value;
  if (typeof value === "string") data = Buffer.from(value, "utf8");
  else if (!(value instanceof Uint8Array)) throw relayRefused(TypeError, "line", value, undefined, name);
  if (data.includes(0x0a) || data.length >= protocol.lineLimit) throw relayRefused(RangeError, "line", value, undefined, name);
  return data;
}

// The end record's status and signal, of STATUS or SIGNAL, the signal's name
// with or without its prefix.
function endingOf(status, signal) {
  if (status !== undefined && signal !== undefined) {
    throw new RangeError(fill(relay.either, { name: "status", other: "signal", value: shown(status), other_value: shown(signal) }));
  }
  if (signal === undefined) return [status === undefined ? 0 : Number(whole("status", status, STATUS, status)), undefined];
  if (typeof signal !== "string") throw relayRefused(TypeError, "signal", signal);
  const prefix = SIGNAL.prefix ?? "";
  const bare = prefix && signal.startsWith(prefix) ? signal.slice(prefix.length) : signal;
  if (!described[SIGNAL.one_of].includes(bare)) throw relayRefused(RangeError, "signal", signal);
  return [128 + os.constants.signals[`SIG${bare}`], bare];
}

// Where to cut DATA at most LIMIT bytes in: before the UTF-8 character that
// goes on past it, if one does.
function boundary(data, limit) {
  if (data.length <= limit) return data.length;
  for (let cut = limit; cut > limit - 4; cut--) if (!(data[cut] >= 0x80 && data[cut] < 0xc0)) return cut;
  return limit;
}

/**
 * Writes a recording at FILE that relayCommand({ replay: FILE }) plays in
 * place of a console, from TURNS: [line, reply] pairs. Each piece's gap
 * counts from the piece before; the first's from the line.
 */
function writeRecording(file, turns, options = {}) {
  checkOptions("writeRecording", options, ["status", "signal"]);
  const target = pathOf("recording", file);
  if (!Array.isArray(turns)) throw relayRefused(TypeError, "turns", turns);
  const [code, endedBy] = endingOf(options.status, options.signal);
  // Turn 0 is reply 0's where its line is null; else line 1's.
  const first = Array.isArray(turns[0]) && turns[0][0] === null ? 0 : 1;
  const records = [];
  let ms = 0;
  turns.forEach((turn, index) => {
    const name = `turns[${index}]`;
    if (!Array.isArray(turn) || turn.length !== 2) throw relayRefused(TypeError, "turn", turn, undefined, name);
    const n = index + first;
    if (n > 0) records.push(recordOf("line", n, lineOf(turn[0], `${name}[0]`), ms));
    for (const [gap, bytes, kind] of piecesOf(turn[1], `${name}[1]`)) {
      ms += gap;
      let data = bytes;
      do {
        const cut = boundary(data, relay.piece_limit);
        records.push(recordOf(kind, n, data.subarray(0, cut), ms));
        data = data.subarray(cut);
      } while (data.length);
    }
  });
  records.push(recordOf("end", "input", code, endedBy, ms));
  fs.writeFileSync(target, records.map((record) => `${JSON.stringify(record)}\n`).join(""));
}

exports.writeRecording = writeRecording;
exports.relayPath = relayPath;
exports.relayCommand = relayCommand;
exports.readJournal = readJournal;
exports.relayFixture = relayFixture;
