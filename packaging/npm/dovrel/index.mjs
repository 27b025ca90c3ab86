// The same export for ES modules. Reading binaryPath here throws at import
// when no platform package fits, with the message index.js gives.
import { createRequire } from "node:module";

export const { binaryPath } = createRequire(import.meta.url)("./index.js");
