// relay-left.cjs under Vitest, its tests side by side, with the kit imported
// as an ES module.
import { createRequire } from "node:module";
import { describe, test } from "vitest";
import * as kit from "dovrel/testing";

describe.concurrent("relayFixture", () => {
  for (const [name, run] of createRequire(import.meta.url)("./relay-left.cjs")(kit)) test(name, (context) => run(context));
});
