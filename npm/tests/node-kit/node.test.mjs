// The kit's cases under node:test, five at a time, with the kit imported as
// an ES module.
import { createRequire } from "node:module";
import { describe, test } from "node:test";
import * as kit from "dovrel/testing";

const require = createRequire(import.meta.url);

test("import and require give the one kit", () => {
  const required = require("dovrel/testing");
  if (required.startSession !== kit.startSession || required.ReplyError !== kit.ReplyError) {
    throw new Error("two kits");
  }
});
describe("the kit", { concurrency: 5 }, () => {
  for (const [name, run] of require("./cases.cjs")(kit)) test(name, { timeout: 60000 }, run);
});
