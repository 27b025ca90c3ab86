"use strict";
// A dovrel session for a test suite: it starts the binary over pipes or on a
// pseudo-terminal, sends one line at a time and checks every reply against
// what replyFor() says dovrel writes. It reads up to the protocol's endings,
// never a length, so a reply that differs, stops short or never ends is an
// error that names what came, within the timeout.

const { spawn } = require("node:child_process");
const { constants } = require("node:os");
const dovrel = require("./index.js");
// What each kind of reply ends with, and the terminal recipe without the
// program's path, as the protocol page gives them.
const { endings, terminal: recipe } = require("./protocol.json");

const { protocol, replyFor, _frozen: frozen } = dovrel;
const MARKER = Buffer.from(protocol.prompt);
const BLANK = Buffer.from(endings.blank);
const ACK = Buffer.from(endings.command);
const ANALYSIS_END = Buffer.from(endings.analysis);
const PTY = "@lydell/node-pty";

// Bytes as C writes them, at most LIMIT of them: the first ones, or the
// last ones when FROM_END.
function show(bytes, limit = 160, fromEnd = false) {
  const data = Buffer.from(bytes);
  const cut = data.length > limit;
  const part = cut ? (fromEnd ? data.subarray(data.length - limit) : data.subarray(0, limit)) : data;
  let text = "";
  for (const byte of part) {
    if (byte === 0x0a) text += "\\n";
    else if (byte === 0x0d) text += "\\r";
    else if (byte === 0x09) text += "\\t";
    else if (byte === 0x22 || byte === 0x5c) text += "\\" + String.fromCharCode(byte);
    else if (byte >= 0x20 && byte < 0x7f) text += String.fromCharCode(byte);
    else text += "\\x" + byte.toString(16).padStart(2, "0");
  }
  return (cut && fromEnd ? "..." : "") + '"' + text + '"' + (cut && !fromEnd ? "..." : "");
}

// Where GOT stands against EXPECTED, both Buffers.
function against(expected, got) {
  let at = 0;
  while (at < got.length && at < expected.length && got[at] === expected[at]) at++;
  if (at === got.length && got.length < expected.length) {
    return `the first ${got.length} of the ${expected.length} bytes expected`;
  }
  if (at === got.length) return "exactly the bytes expected";
  if (at === expected.length) {
    return `it holds the ${expected.length} bytes expected, then ${show(got.subarray(at), 60)}`;
  }
  const from = Math.max(0, at - 20);
  return (
    `it differs from the ${expected.length} bytes expected at byte ${at}: ` +
    `expected ${show(expected.subarray(from, at + 40))}, got ${show(got.subarray(from, at + 40))}`
  );
}

function kindOf(reply) {
  if (reply.equals(BLANK)) return "prompt";
  if (reply.subarray(reply.length - ACK.length).equals(ACK)) return "ack";
  if (reply.subarray(reply.length - ANALYSIS_END.length).equals(ANALYSIS_END)) return "analysis";
  return "prompt";
}

const KINDS = {
  prompt: "the prompt marker alone",
  ack: "an ack reply (ok LF and the prompt marker)",
  analysis: "an analysis reply",
};

// The end of the first reply in DATA for a reply of KIND: the marker alone
// after a blank line, else the first of the two endings of the others.
function replyEnd(data, kind) {
  if (kind === "prompt") {
    const at = data.indexOf(BLANK);
    return at < 0 ? -1 : at + BLANK.length;
  }
  const ends = [ACK, ANALYSIS_END]
    .map((ending) => {
      const at = data.indexOf(ending);
      return at < 0 ? -1 : at + ending.length;
    })
    .filter((end) => end >= 0);
  return ends.length ? Math.min(...ends) : -1;
}

function analysis(raw) {
  const text = raw.toString("utf8");
  const json = text.indexOf(protocol.jsonBeginLine) + protocol.jsonBeginLine.length;
  const context = text.indexOf(protocol.contextHeadingLine) + protocol.contextHeadingLine.length;
  return {
    attribution: frozen(JSON.parse(text.slice(json, text.indexOf("\n" + protocol.jsonEndLine, json)))),
    context: text.slice(context, text.length - 1 - MARKER.length),
  };
}

function lineBytes(line) {
  if (typeof line === "string") return Buffer.from(line, "utf8");
  if (line instanceof Uint8Array) return Buffer.from(line);
  throw new TypeError("dovrel: send takes a line as a string or a Uint8Array");
}

function ended(exit) {
  return exit.signal ? `dovrel ended by ${exit.signal}` : `dovrel ended with exit status ${exit.code}`;
}

class Session {
  #binary;
  #timeout;
  #terminal;
  #child = null;
  #pty = null;
  #out = Buffer.alloc(0);
  #err = Buffer.alloc(0);
  #expected = null; // the reply awaited
  #exit = null;
  #done = false; // exited, and no more output can come
  #failure = null;
  #waiter = null;
  #queue = Promise.resolve();
  #closed = false;
  #transcript = [];

  constructor(binary, terminal, timeout) {
    this.#binary = binary;
    this.#terminal = terminal;
    this.#timeout = timeout;
  }

  /** Every line sent and every byte read, in order. */
  get transcript() {
    return this.#transcript.slice();
  }

  #record(direction, stream, data) {
    this.#transcript.push(Object.freeze({ direction, stream, data: Buffer.from(data) }));
  }

  #read(stream, data) {
    this.#record("read", stream, data);
    if (stream === "stderr") this.#err = Buffer.concat([this.#err, data]);
    else this.#out = Buffer.concat([this.#out, data]);
    if (this.#waiter) this.#waiter();
  }

  #ended(code, signal, done) {
    if (!this.#exit) this.#exit = { code: signal ? null : code, signal: signal || null };
    if (done) this.#done = true;
    if (this.#waiter) this.#waiter();
  }

  start(pty) {
    if (pty) {
      this.#pty = pty.spawn(recipe[0], [...recipe.slice(1), this.#binary], {
        encoding: null,
        cols: 80,
        rows: 24,
      });
      this.#pty.onData((data) => this.#read("terminal", data));
      this.#pty.onExit(({ exitCode, signal }) => {
        const name = Object.keys(constants.signals).find((n) => constants.signals[n] === signal);
        this.#ended(exitCode, name, true);
      });
    } else {
      const child = spawn(this.#binary, [], { stdio: ["pipe", "pipe", "pipe"] });
      this.#child = child;
      child.stdout.on("data", (data) => this.#read("stdout", data));
      child.stderr.on("data", (data) => this.#read("stderr", data));
      // A write to a console that has ended fails; what it read shows that.
      child.stdin.on("error", () => {});
      child.on("error", (error) => {
        if (this.#waiter) this.#waiter(new Error(`dovrel: cannot run ${this.#binary}: ${error.message}`));
      });
      child.on("exit", (code, signal) => this.#ended(code, signal, false));
      child.on("close", (code, signal) => this.#ended(code, signal, true));
      // A session left open does not hold the test runner's process.
      child.unref();
      for (const stream of [child.stdin, child.stdout, child.stderr]) stream.unref();
    }
    return this.#wait("first prompt marker with the banner", () => this.#first());
  }

  #first() {
    const end = this.#out.indexOf(MARKER);
    if (end < 0) return undefined;
    const start = this.#out.subarray(0, end + MARKER.length);
    const expected = Buffer.from(this.#terminal ? protocol.banner + protocol.prompt : protocol.prompt);
    if (!start.equals(expected)) {
      throw new Error(
        `dovrel: the session does not start as dovrel does: it wrote ${show(start)} up to its ` +
          `first prompt marker; ${against(expected, start)}`,
      );
    }
    if (!this.#terminal) {
      // Over two pipes the banner may come after the prompt marker.
      const lf = this.#err.indexOf(0x0a);
      if (lf < 0) return undefined;
      const banner = this.#err.subarray(0, lf + 1);
      if (!banner.equals(Buffer.from(protocol.banner))) {
        throw new Error(
          `dovrel: its banner on standard error is ${show(banner)}; ` +
            against(Buffer.from(protocol.banner), banner),
        );
      }
      this.#err = this.#err.subarray(lf + 1);
    }
    this.#take(start.length);
    return this;
  }

  #take(count) {
    const taken = this.#out.subarray(0, count);
    this.#out = this.#out.subarray(count);
    return taken;
  }

  // Waits until CUT() gives a value (or throws), dovrel ends, or the
  // timeout passes; any failure ends the session.
  #wait(what, cut) {
    return new Promise((resolve, reject) => {
      const settle = (error, value) => {
        clearTimeout(timer);
        this.#waiter = null;
        if (error) reject(this.#fail(error));
        else resolve(value);
      };
      const attempt = (error) => {
        if (error) return settle(error);
        let value;
        try {
          value = cut();
        } catch (thrown) {
          return settle(thrown);
        }
        if (value !== undefined) return settle(null, value);
        if (this.#done) {
          settle(new Error(`dovrel: ${ended(this.#exit)} before the ${what} came; ${this.#sofar()}`));
        }
        return undefined;
      };
      const timer = setTimeout(() => {
        const state = this.#exit ? ended(this.#exit) : "dovrel is still running";
        settle(new Error(`dovrel: no ${what} within ${this.#timeout} ms (${state}); ${this.#sofar()}`));
      }, this.#timeout);
      this.#waiter = attempt;
      attempt();
    });
  }

  // What came since the line was sent (or since the start), against what
  // was expected.
  #sofar() {
    const stream = this.#terminal ? "on the terminal" : "on standard output";
    const expected = this.#expected;
    let text;
    if (!this.#out.length) text = expected ? `nothing of the ${expected.length} bytes expected` : "nothing";
    else {
      text = `${this.#out.length} bytes, ending ${show(this.#out, 160, true)}`;
      if (expected) text += `, ${against(expected, this.#out)}`;
    }
    const err = this.#err.length ? `; on standard error ${show(this.#err)}` : "";
    return `${stream} it wrote ${text}${err}`;
  }

  #fail(error) {
    if (!this.#failure) this.#failure = error;
    this.#kill("SIGKILL");
    return error;
  }

  #kill(signal) {
    if (this.#exit) return;
    if (this.#pty) this.#pty.kill(signal);
    else if (this.#child) this.#child.kill(signal);
  }

  #check() {
    if (this.#failure) throw new Error(`dovrel: the session failed before: ${this.#failure.message}`);
    if (this.#closed) throw new Error("dovrel: the session is closed");
  }

  // Nothing may come between a reply and the next line, nor on standard
  // error after the banner.
  #quiet(when) {
    if (this.#out.length) {
      throw this.#fail(new Error(`dovrel: it wrote ${show(this.#out)} ${when}`));
    }
    if (this.#err.length) {
      throw this.#fail(new Error(`dovrel: it wrote ${show(this.#err)} on standard error ${when}`));
    }
  }

  /** Sends LINE (without its LF) and resolves to dovrel's reply to it. */
  send(line) {
    const reply = this.#queue.then(() => this.#send(line));
    this.#queue = reply.catch(() => {});
    return reply;
  }

  async #send(line) {
    this.#check();
    const bytes = lineBytes(line);
    if (bytes.includes(0x0a)) throw new TypeError("dovrel: a line sent holds no LF; send sends one");
    const expected = replyFor(bytes);
    if (expected === null) {
      throw new RangeError(
        `dovrel: a line of ${bytes.length} bytes ends the session unanswered ` +
          `(the limit is under ${protocol.lineLimit} bytes)`,
      );
    }
    const what = `reply to ${show(bytes, 60)}`;
    this.#quiet(`before the line ${show(bytes, 60)} was sent`);
    const data = Buffer.concat([bytes, Buffer.from("\n")]);
    this.#record("sent", this.#terminal ? "terminal" : "stdin", data);
    if (this.#pty) this.#pty.write(data);
    else this.#child.stdin.write(data);
    const want = Buffer.from(expected);
    const kind = kindOf(want);
    this.#expected = want;
    let raw;
    try {
      raw = await this.#wait(`end of the ${what}`, () => {
        const end = replyEnd(this.#out, kind);
        return end < 0 ? undefined : Buffer.from(this.#take(end));
      });
    } finally {
      this.#expected = null;
    }
    if (!raw.equals(want)) {
      const came = kindOf(raw);
      const how = came === kind ? `${KINDS[kind]} that differs` : `${KINDS[came]}, not ${KINDS[kind]}`;
      throw this.#fail(new Error(`dovrel: the ${what} is ${how}: ${show(raw)}; ${against(want, raw)}`));
    }
    return Object.freeze(kind === "analysis" ? { kind, raw, ...analysis(raw) } : { kind, raw });
  }

  /** Ends the session: closes dovrel's input (or hangs up its terminal) and resolves to how it ended. */
  close() {
    const result = this.#queue.then(() => this.#close());
    this.#queue = result.catch(() => {});
    return result;
  }

  async #close() {
    if (this.#closed && this.#done) return this.#exit;
    this.#closed = true;
    if (this.#failure) {
      // Killed already; a failed session closes quietly, to not hide its error.
      await this.#wait("end of dovrel", () => (this.#done ? this.#exit : undefined)).catch(() => {});
      return this.#exit || { code: null, signal: "SIGKILL" };
    }
    this.#quiet("after the last reply");
    if (this.#pty) this.#pty.destroy();
    else this.#child.stdin.end();
    const exit = await this.#wait("end of dovrel after its input closed", () =>
      this.#done ? this.#exit : undefined,
    );
    this.#quiet("after its input closed");
    return Object.freeze({ ...exit });
  }
}

function terminalModule() {
  try {
    return require(PTY);
  } catch (error) {
    if (error && error.code === "MODULE_NOT_FOUND" && String(error.message).includes(PTY)) {
      throw new Error(
        `dovrel: terminal: true needs the package ${PTY}, a pseudo-terminal for Node with prebuilt ` +
          `binaries; install it beside dovrel: npm install --save-dev ${PTY}`,
      );
    }
    throw error;
  }
}

/**
 * Starts dovrel and resolves once its first prompt marker has come, with the
 * banner checked. OPTIONS: binary (default: DOVREL_BINARY, else binaryPath),
 * terminal (false), timeout in milliseconds for each wait (5000).
 */
exports.startSession = async function startSession(options = {}) {
  const { terminal = false, timeout = 5000 } = options;
  let { binary } = options;
  if (typeof terminal !== "boolean") throw new TypeError("dovrel: terminal is true or false");
  if (typeof timeout !== "number" || !(timeout > 0) || !Number.isFinite(timeout)) {
    throw new TypeError("dovrel: timeout is a number of milliseconds above 0");
  }
  if (binary === undefined) binary = process.env.DOVREL_BINARY || dovrel.binaryPath;
  if (typeof binary !== "string" || binary === "") throw new TypeError("dovrel: binary is a path");
  const session = new Session(binary, terminal, timeout);
  return session.start(terminal ? terminalModule() : null);
};
