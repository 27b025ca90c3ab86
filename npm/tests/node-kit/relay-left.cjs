"use strict";
// Tests of relayFixture that fail, or leave their relay running, on purpose:
// one list for every runner. Each runner's file registers them, passing each
// the test's context as that runner names it. Each relay's pids go to the
// file DOVREL_KIT_PIDS after a name, so that test_node_kit.py can tell what
// outlived the runner.
const assert = require("node:assert/strict");
const { spawn, spawnSync } = require("node:child_process");
const fs = require("node:fs");
const path = require("node:path");

// A driver that gives up and exits, leaving the relay it started. The relay's
// output goes where the driver's went, which stays open.
const GIVES_UP = `
const { spawn } = require("node:child_process");
const [program, ...args] = process.argv.slice(1);
spawn(program, args, { stdio: ["pipe", "inherit", "inherit"] }).stdin.write("why is cpu high?\\n");
setTimeout(() => process.exit(0), 200);
`;
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// Waits until the relay has started its console, and lists both pids.
async function started(relay, name) {
  for (const deadline = Date.now() + 30000; relay.pid === null && Date.now() < deadline; ) await sleep(10);
  assert.notEqual(relay.pid, null, "the relay did not start");
  fs.appendFileSync(process.env.DOVREL_KIT_PIDS, `${name} ${relay.pid} ${relay.consolePid}\n`);
}

module.exports = ({ relayFixture }) => [
  [
    "fails with a stalled relay whose driver is gone",
    async (t) => {
      const relay = relayFixture(t, { at: 1, then: "stall" });
      const [program, ...args] = relay.command;
      spawnSync(process.execPath, ["-e", GIVES_UP, program, ...args], { stdio: "inherit" });
      await started(relay, "stalled");
      assert.fail("the driver gave up");
    },
  ],
  [
    "passes but leaves its relay running",
    async (t) => {
      const relay = relayFixture(t, { latency: 1 });
      const [program, ...args] = relay.command;
      spawn(program, args, { stdio: ["pipe", "pipe", "inherit"] });
      await started(relay, "unclosed");
    },
  ],
  [
    "fails with a relay that was never started",
    (t) => {
      relayFixture(t, { slice: 16 });
      assert.fail("before the relay");
    },
  ],
  [
    "fails with a relay whose journal no process reads",
    (t) => {
      const fifo = path.join(process.env.DOVREL_KIT_WORK, `fifo-${process.pid}-${Date.now()}`);
      assert.equal(spawnSync("mkfifo", [fifo]).status, 0);
      const relay = relayFixture(t, { journal: fifo });
      const [program, ...args] = relay.command;
      const done = spawnSync(program, args, { input: "" });
      assert.equal(done.status, 2, done.stderr.toString());
      assert.fail("the relay refused to start");
    },
  ],
];
