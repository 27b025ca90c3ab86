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
  /** How long each wait lasts, in milliseconds: for the first prompt marker, for each reply, for the end. Default: 5000. */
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

/** A running dovrel. Any failure ends it, and rejects every later call but `close`. */
export interface Session {
  /**
   * Sends one line, given without its LF, and resolves to the reply once its
   * ending has come. Rejects with an Error naming what came when the reply
   * differs from what dovrel writes, stops short, or does not end within the
   * timeout, or when dovrel ends. Calls wait their turn.
   */
  send(line: string | Uint8Array): Promise<Reply>;
  /** Every line sent and every byte read, in order. */
  readonly transcript: readonly TranscriptEntry[];
  /**
   * Closes dovrel's input (on a terminal, hangs it up) and resolves to how it
   * ended. Rejects if it wrote more, or did not end within the timeout.
   */
  close(): Promise<Ending>;
}

/**
 * Starts dovrel and resolves once its first prompt marker has come and the
 * banner is the one dovrel writes.
 */
export declare function startSession(options?: SessionOptions): Promise<Session>;
