// The kit's cases under node:test, five at a time, with the kit imported as
// an ES module.
import { createRequire } from "node:module";
import { describe, test } from "node:test";
import { startSession } from "dovrel/testing";

const require = createRequire(import.meta.url);

test("import and require give the one startSession", () => {
  if (require("dovrel/testing").startSession !== startSession) throw new Error("two functions");
});
describe("the kit", { concurrency: 5 }, () => {
  for (const [name, run] of require("./cases.cjs")(startSession)) test(name, { timeout: 60000 }, run);
});
