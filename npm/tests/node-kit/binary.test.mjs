// DOVREL_BINARY names the program a session runs unless binary is given;
// test_node_kit.py sets it to a program that is not dovrel
// (DOVREL_KIT_NOT_DOVREL=1) or to a copy of the release binary.
import assert from "node:assert/strict";
import { test } from "node:test";
import { binaryPath } from "dovrel";
import { startSession } from "dovrel/testing";

const notDovrel = process.env.DOVREL_KIT_NOT_DOVREL === "1";

for (const terminal of [false, true]) {
  const how = terminal ? "on a terminal" : "over pipes";
  test(`a session ${how} runs DOVREL_BINARY`, async () => {
    if (notDovrel) {
      await assert.rejects(startSession({ terminal }), /: dovrel: the console ended with exit status 0 before it wrote the first prompt marker, having written "not dovrel\\n" on /);
    } else {
      const session = await startSession({ terminal });
      assert.equal((await session.send("/clear")).kind, "ack");
      await session.close();
    }
  });
  test(`binary ${how} wins over DOVREL_BINARY`, async () => {
    const session = await startSession({ terminal, binary: binaryPath });
    assert.equal((await session.send("why?")).kind, "analysis");
    await session.close();
  });
}
