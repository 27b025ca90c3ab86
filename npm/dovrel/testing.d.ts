import type { Attribution } from "./index.js";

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
  /** Where it came: null for a reason of no stream ("running", "failed", "closed"). */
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
