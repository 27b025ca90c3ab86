// relay-left.cjs under node:test, with the kit imported as an ES module.
import { createRequire } from "node:module";
import { test } from "node:test";
import * as kit from "dovrel/testing";

for (const [name, run] of createRequire(import.meta.url)("./relay-left.cjs")(kit)) test(name, (t) => run(t));
