import type { Attribution } from "./index.js";
import type {
  EndReason,
  FaultName,
  RelaySignal,
  RelayThen,
  ReplyKindName,
  UnnumberedReason,
} from "./testing/relay-names.js";

// The relay's names, generated from its description.
export type { RelaySignal, RelayThen };

/** How {@link startSession} runs dovrel. */
export interface SessionOptions {
  /** The program to run. Default: the environment variable `DOVREL_BINARY`, else the package's `binaryPath`. */
  binary?: string;
  /**
   * Runs it on a pseudo-terminal set by `stty raw -echo -iexten`, which gives
   * the same replies as pipes. Needs the package `@lydell/node-pty`.
   * Default: false, over pipes.
   */
  terminal?: boolean;
  /**
   * How long each wait lasts, in milliseconds: for the first prompt marker,
   * for each reply, for the end. Above 0 and at most 2147483647 (2^31 - 1,
   * Node's longest timer); another number is a RangeError. Default: 5000.
   */
  timeout?: number;
}

/** The prompt marker alone: the reply to a line that is blank once trimmed. */
export interface PromptReply {
  readonly kind: "prompt";
  /** Every byte after the line, through the prompt marker. */
  readonly raw: Uint8Array;
}

/** `ok`, LF and the prompt marker: the reply to a command. */
export interface AckReply {
  readonly kind: "ack";
  /** Every byte after the line, through the prompt marker. */
  readonly raw: Uint8Array;
}

/** An analysis reply: the reply to any other line. */
export interface AnalysisReply {
  readonly kind: "analysis";
  /** Every byte after the line, through the prompt marker. */
  readonly raw: Uint8Array;
  /** The attribution JSON, parsed. */
  readonly attribution: Readonly<Attribution>;
  /** The context block, from `<<<FINAL_CTX_START>>>` to `<<<FINAL_CTX_END>>>`. */
  readonly context: string;
}

export type Reply = PromptReply | AckReply | AnalysisReply;

/** One line sent, or bytes as they were read. */
export interface TranscriptEntry {
  readonly direction: "sent" | "read";
  /** `terminal` both ways on a pseudo-terminal. */
  readonly stream: "stdin" | "stdout" | "stderr" | "terminal";
  /** A line sent holds its LF. */
  readonly data: Uint8Array;
}

/** How dovrel ended: its exit status, or the signal that ended it. */
export interface Ending {
  readonly code: number | null;
  readonly signal: string | null;
}

/** Why a session failed. */
export type Reason =
  /** The console began otherwise than dovrel does: its first output or its banner. */
  | "start"
  /** A reply came whole, but differs from what dovrel writes. */
  | "differs"
  /** The console ended, or closed its output, before what was due came. */
  | "ended"
  /** What was due did not come within the timeout. */
  | "timeout"
  /** More output than the protocol allows where it came. */
  | "overflow"
  /** Output where none is due: before a line is sent, after the last reply, on standard error after the banner. */
  | "unexpected"
  /** The console did not end within the timeout once its input ended. */
  | "running"
  /** A line sent after an earlier error. */
  | "failed"
  /** A line sent after close. */
  | "closed";

/**
 * What a console did against the protocol. The message names what came, on
 * which stream, then the program and the mode in brackets.
 */
export declare class ReplyError extends Error {
  readonly name: "ReplyError";
  readonly reason: Reason;
  /** Where it came: null for a reason of no stream ("running", "closed"); for "failed", the earlier error's. */
  readonly stream: "stdout" | "stderr" | "terminal" | null;
  /** The line sent, without its LF: null at the start and the end. */
  readonly line: Uint8Array | null;
  /** What was due, where the protocol says; empty where nothing was. */
  readonly expected: Uint8Array | null;
  /** What came. */
  readonly got: Uint8Array | null;
}

/**
 * A running dovrel. Any error ends it (the whole process group of its own it
 * runs in), and every later `send` rejects with reason "failed".
 */
export interface Session {
  /**
   * Sends one line, given without its LF, and resolves to the reply once its
   * ending has come. Rejects with a {@link ReplyError} when the reply
   * differs from what dovrel writes, stops short, runs past what the
   * protocol allows, or does not end within the timeout, or when dovrel
   * ends. A line that holds LF, or of `protocol.lineLimit` bytes or more,
   * is a RangeError; one neither a string nor a Uint8Array a TypeError.
   * These leave the session going. Calls wait their turn.
   */
  send(line: string | Uint8Array): Promise<Reply>;
  /** Every line sent and every byte read, in order. */
  readonly transcript: readonly TranscriptEntry[];
  /**
   * Closes dovrel's input (on a terminal, hangs it up), ends whatever it
   * left running, and resolves to how it ended. Rejects with a
   * {@link ReplyError} if it wrote more, or did not end within the timeout.
   * After an error, it only ends the console.
   */
  close(): Promise<Ending>;
}

/**
 * Starts dovrel and resolves once its first prompt marker has come and the
 * banner is the one dovrel writes. Rejects with a {@link ReplyError} when
 * it begins otherwise; a bad option is a TypeError or RangeError naming it;
 * a program that cannot run (or no descriptor left) an Error naming it.
 */
export declare function startSession(options?: SessionOptions): Promise<Session>;

/**
 * Absolute path of the dovrel-relay binary for this platform, from the
 * platform package beside dovrel's. A driver's test spawns it in place of
 * dovrel, best through {@link relayCommand}.
 *
 * Where no platform package fits, it is the path of this package's launcher
 * `bin/dovrel-relay`: run, it writes a message that names the platform to
 * standard error and exits with status 1.
 */
export declare const relayPath: string;

/** A whole number; a `bigint` for one past `Number.MAX_SAFE_INTEGER`. */
export type WholeNumber = number | bigint;

/** How the relay shapes replies. Times are whole milliseconds; a value left out is not passed. */
export interface RelayShaping {
  /** Reply 0, the first prompt marker, comes this late (0 to 100000000). */
  start?: number;
  /** Each later reply begins this long after its line; `[ms, jitter]` adds up to `jitter` more, drawn uniformly. */
  latency?: number | readonly [ms: number, jitter: number];
  /** Each reply comes in writes of at most this many bytes (1 to 2^30); `[bytes, ms]` puts `ms` between them. */
  slice?: number | readonly [bytes: number, ms: number];
  /** Writes `"."` to standard error this often while a reply is due; `[ms, text]` writes text (1 to 256 bytes). */
  stderr?: number | readonly [ms: number, text: string];
  /** The seed of the jitter (0 to 2^64 - 1). Without it, a fixed one, so a run repeats. */
  seed?: WholeNumber;
  /** More faults, each `[at, then]` as `at` and `then` take them; they come after those, up to 16 in all. */
  faults?: readonly (readonly [at: RelayAt, then: RelayThen])[];
  /** The file the relay writes its journal to, with every piece the console wrote: a recording. */
  record?: string | URL;
  /** A recording (see {@link writeRecording}) played in place of a console; it takes no `binary`. */
  replay?: string | URL;
  /** A replay's gaps are this many times shorter: 0.001 to 1000, at most three decimals. Needs `replay`. */
  speed?: number;
  /** The file the relay writes the session to, as an asciicast v2. */
  cast?: string | URL;
  /** A recording the relay checks against the console, then exits; it takes no other option but `binary`. */
  check?: string | URL;
  /**
   * The file the relay appends its journal to; made absolute. {@link readJournal} reads it. A path whose folder
   * does not exist is a RangeError.
   */
  journal?: string | URL;
  /**
   * The console the relay starts in place of the dovrel beside it: a path (made absolute where it holds a slash) or
   * a command's name, looked for on the PATH, or an array of one and its arguments. It goes after `--`.
   */
  binary?: string | URL | readonly [command: string | URL, ...args: string[]];
}

/**
 * Where a fault comes: in this reply; `[n, bytes]` once its first `bytes` are written (default 0);
 * `"N@MS"`, as `"2@1500"`, MS milliseconds after line N came.
 */
export type RelayAt = WholeNumber | readonly [reply: WholeNumber, bytes: WholeNumber] | `${number}@${number}`;

/** Where the fault comes, and what it does: both or neither. */
export type RelayFault =
  | {
      /** Where the fault comes. */
      at: RelayAt;
      then: RelayThen;
    }
  | { at?: undefined; then?: undefined };

/** The options of {@link relayCommand}. */
export type RelayOptions = RelayShaping & RelayFault;

/**
 * The argv that starts dovrel-relay with these options, for the driver to
 * spawn in place of dovrel: {@link relayPath}, each option's flag and value,
 * then `--` and the console, if `binary` is given. The relay's description
 * of itself says what each value may be. A value of the wrong type (a
 * boolean among them) is a TypeError; one out of range (a fraction where a
 * whole number is due, or `at` without `then`, or the reverse) a RangeError,
 * at once and naming the option.
 */
export declare function relayCommand(options?: RelayOptions): string[];

/** The first record, once the console has started: the relay's pid and its console's. */
export interface StartRecord {
  pid: number;
  console_pid: number;
  ms: number;
}

/** Line `n` (from 1) came from the driver: its text without the LF. */
export interface TextLineRecord {
  n: number;
  line: string;
  ms: number;
}

/** Line `n` came, and is not UTF-8: its bytes, without the LF, in base64. */
export interface BytesLineRecord {
  n: number;
  line_base64: string;
  ms: number;
}

/** A line the driver sent. */
export type LineRecord = TextLineRecord | BytesLineRecord;

/**
 * Line `n` was of 65536 bytes or more: `long_line` bytes without its LF. Its
 * first and last 64 bytes are `head` and `tail`, or, where they are not
 * UTF-8, `head_base64` and `tail_base64`.
 */
export type LongLineRecord = { n: number; long_line: number; ms: number } & (
  | { head: string }
  | { head_base64: string }
) &
  ({ tail: string } | { tail_base64: string });

/**
 * From line `n` on, replies are no longer numbered, and no reply or fault
 * record follows: after a long line, where dovrel ends, or with too many
 * replies waiting for an ending that never came.
 */
export interface UnnumberedRecord {
  n: number;
  unnumbered: UnnumberedReason;
  ms: number;
}

/** Reply `n` has been written whole: `bytes` bytes of its kind. */
export interface ReplyRecord {
  n: number;
  kind: ReplyKindName;
  bytes: number;
  ms: number;
}

/** The fault came in reply `n`, after `bytes` of its bytes. */
export interface FaultRecord {
  n: number;
  fault: FaultName;
  bytes: number;
  ms: number;
}

/**
 * The last record: why the relay ended (its input, the console, the fault,
 * or the reader of its output gone), and its exit status (128 and the
 * number for a signal).
 */
export interface EndRecord {
  end: EndReason;
  status: number;
  /** The signal the relay ended by, if it did. */
  signal?: RelaySignal;
  ms: number;
}

/** In a recording: a piece of reply `n` the console wrote on standard output, as text or, not UTF-8, base64. */
export type OutRecord = { n: number; ms: number } & ({ out: string } | { out_base64: string });

/** In a recording: a piece the console wrote on standard error during reply `n`. */
export type ErrRecord = { n: number; ms: number } & ({ err: string } | { err_base64: string });

/** A replay got line `n` otherwise than its recording has it; the relay then ends with status 65. */
export type MismatchRecord = { n: number; ms: number } & ({ mismatch: string } | { mismatch_base64: string });

/** One line of the journal; `ms` counts from the relay's start. */
export type JournalRecord =
  | StartRecord
  | LineRecord
  | LongLineRecord
  | ReplyRecord
  | FaultRecord
  | UnnumberedRecord
  | EndRecord
  | OutRecord
  | ErrRecord
  | MismatchRecord;

/**
 * The records of the relay's journal, in order. It may be read while the
 * relay runs: a last line without its LF is still being written, and is left
 * out. Throws the file system's error for a file that cannot be read, and a
 * RangeError naming the file and the line for a line that is no record of
 * the relay's kinds (see the relay's `--describe`).
 */
export declare function readJournal(path: string | URL): JournalRecord[];

/**
 * What {@link relayFixture} takes as the test's context: node:test's
 * `TestContext`, Vitest's test context, or, under Jest 30 with its default
 * runner, `expect`.
 */
export type RelayTestContext =
  | { after(fn: () => unknown): void; diagnostic(message: string): void }
  | { onTestFinished(fn: (context: { task: { result?: { state?: string } } }) => unknown): void }
  | { getState(): object };

/** A relay that {@link relayFixture} made; what it knows of it comes from its journal. */
export interface RelayFixture {
  /** The argv that starts the relay, for the driver to spawn in place of dovrel. */
  readonly command: string[];
  /** The journal's file, in a temporary folder of its own, removed after the test. */
  readonly path: string;
  /** The journal's records so far: none before the relay has started, or if it is no regular file. */
  journal(): JournalRecord[];
  /** The relay's pid once it has started its console, from the journal's first record; else null. */
  readonly pid: number | null;
  /** Its console's pid once it has started, from the journal's first record; else null. */
  readonly consolePid: number | null;
  /**
   * Its exit status once it has ended, from the end record (128 and the
   * number for a signal); null before, and for a relay killed by SIGKILL,
   * which writes none.
   */
  readonly status: number | null;
}

/**
 * A relay for one test, made with {@link relayCommand}'s options, the
 * console being `DOVREL_BINARY` if it is set. Pass the test's context:
 * `t` under node:test, the test function's context under Vitest, `expect`
 * under Jest. After the test, passed or failed, it ends by SIGKILL the relay
 * and its console if they still run, and says so; a failing test's output
 * shows the journal. A wrong `t` or option is a TypeError, a value out of
 * range a RangeError.
 */
export declare function relayFixture(t: RelayTestContext, options?: RelayOptions): RelayFixture;

/** Text, or bytes that need not be UTF-8. */
export type RecordingText = string | Uint8Array;

/** A piece of a reply: `[gap, text]` on standard output, `[gap, text, "err"]` on standard error; `gap` in ms. */
export type RecordingPiece = readonly [gap: number, text: RecordingText] | readonly [gap: number, text: RecordingText, stream: "err"];

/** One line and its reply; the line is null, first, for reply 0, the prompt before any line. */
export type RecordingTurn = readonly [line: RecordingText | null, reply: RecordingText | readonly RecordingPiece[]];

/** How the console ends once its input ends: with `status` (default 0), or by `signal`, not both. */
export interface RecordingEnd {
  status?: number;
  signal?: RelaySignal | `SIG${RelaySignal}`;
}

/**
 * Writes a recording at `path` that `relayCommand({ replay: path })` plays in place of a console: replies dovrel
 * never gives. A reply given whole comes at once. Each piece's gap counts from the piece before; the first's from
 * the line (reply 0's from the start). A replay plays each piece that long after the line came, so a driver that
 * waits for each reply sees the gaps as written. A wrong type is a TypeError, a value out of range a RangeError.
 */
export declare function writeRecording(path: string | URL, turns: readonly RecordingTurn[], end?: RecordingEnd): void;
