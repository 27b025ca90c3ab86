/**
 * Absolute path of the dovrel binary for this platform, from the platform
 * package installed beside `dovrel`. Spawn it directly.
 *
 * Where no platform package fits (another OS or CPU, or optional
 * dependencies left out), using it fails with a message that names the
 * platform and the way to build from source: with `require`, reading it
 * throws an Error with that message; an `import` cannot throw on reading a
 * binding, so there it is the path of this package's launcher `bin/dovrel`,
 * which writes that message to standard error and exits with status 1.
 * Loading the package and reading `answers` and `version` never fail.
 */
export declare const binaryPath: string;

/** The version of this package and of the binary it carries. */
export declare const version: string;

/** One canned answer, exactly as dovrel writes it. */
export interface Answer {
  /** The attribution JSON text, without the LF after it; `JSON.parse` gives an {@link Attribution}. */
  readonly json: string;
  /** The context block, from `<<<FINAL_CTX_START>>>` to `<<<FINAL_CTX_END>>>`, without the LF after it. */
  readonly context: string;
  /** Everything dovrel writes after a request line that gets this answer, through the prompt marker `> ` that ends it. */
  readonly reply: string;
}

/** The two analysis answers: `latency` for a line holding `category=latency` in any ASCII letter case, `cpu` for any other line that is no command. */
export declare const answers: {
  readonly latency: Answer;
  readonly cpu: Answer;
};

/** One entry of an attribution's `signals`. */
export interface AttributionSignal {
  metric: string;
  window: string;
  pattern: string;
}

/** The attribution document: `JSON.parse(answers.latency.json)`. */
export interface Attribution {
  root_cause: string;
  signals: AttributionSignal[];
  confidence: number;
  next_checks: string[];
  sop_link: string;
}
