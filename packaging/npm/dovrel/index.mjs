// The same exports for ES modules. Reading binaryPath here throws at import
// when no platform package fits, with the message index.js gives.
import { createRequire } from "node:module";

export const { answers, binaryPath, version } = createRequire(import.meta.url)("./index.js");
