// The same exports for ES modules. A named import is a binding, read without
// running any code, so it cannot throw as the getter in index.js does: where
// no platform package fits, binaryPath is this package's launcher instead,
// which writes index.js's message naming the platform and exits with status 1.
import { createRequire } from "node:module";
import { fileURLToPath } from "node:url";

const dovrel = createRequire(import.meta.url)("./index.js");

function find() {
  try {
    return dovrel.binaryPath;
  } catch {
    return fileURLToPath(new URL("bin/dovrel", import.meta.url));
  }
}

export const { answers, protocol, replyFor, version } = dovrel;
export const binaryPath = find();
