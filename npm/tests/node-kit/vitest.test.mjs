// The kit's cases under Vitest, five at a time, with the kit imported as an
// ES module.
import { createRequire } from "node:module";
import { describe, test } from "vitest";
import * as kit from "dovrel/testing";

const cases = createRequire(import.meta.url)("./cases.cjs");
describe.concurrent("the kit", () => {
  for (const [name, run] of cases(kit)) test(name, run, 60000);
});
