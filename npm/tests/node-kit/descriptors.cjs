"use strict";
// Run by test_node_kit.py under a low limit of open files. For each "left"
// of the table's rows of kind "descriptors", in each mode: a session started
// with only that many descriptors free fails at once with an Error naming
// the binary, and loses none of them.
const assert = require("node:assert/strict");
const fs = require("node:fs");
const { binaryPath } = require("dovrel");
const { startSession } = require("dovrel/testing");

// Every descriptor that can still be opened, opened.
function takeAll() {
  const held = [];
  for (;;) {
    try {
      held.push(fs.openSync("/dev/null", "r"));
    } catch (error) {
      if (error.code !== "EMFILE") throw error;
      return held;
    }
  }
}

async function main() {
  const table = JSON.parse(fs.readFileSync(process.env.DOVREL_KIT_CASES, "utf8"));
  // A session in each mode first, so that what Node and node-pty open once
  // is open before the count.
  for (const terminal of [false, true]) await (await startSession({ terminal })).close();
  const free = takeAll();
  free.forEach((fd) => fs.closeSync(fd));
  let checked = 0;
  for (const row of table.cases.filter((c) => c.kind === "descriptors")) {
    for (const left of row.left) {
      for (const terminal of [false, true]) {
        const held = takeAll();
        held.splice(held.length - left).forEach((fd) => fs.closeSync(fd));
        const started = Date.now();
        const error = await startSession({ binary: binaryPath, terminal }).then(
          (session) => session.close().then(() => null),
          (thrown) => thrown,
        );
        held.forEach((fd) => fs.closeSync(fd));
        const how = `${left} left, ${terminal ? "on a terminal" : "over pipes"}`;
        assert.ok(error, `${how}: the session started`);
        assert.equal(error.constructor, Error, `${how}: ${error.stack}`);
        assert.match(error.message, new RegExp(row.message), how);
        assert.ok(error.message.includes(binaryPath), `${how}: ${error.message}`);
        assert.ok(Date.now() - started < table.margin_ms * table.slack, `${how}: refused after ${Date.now() - started} ms`);
        const now = takeAll();
        now.forEach((fd) => fs.closeSync(fd));
        assert.equal(now.length, free.length, `${how}: descriptors lost`);
        checked++;
      }
    }
  }
  console.log(`checked ${checked}`);
}

main().catch((error) => {
  console.error(error.stack);
  process.exit(1);
});
