// Leaves a session open in each mode, each having answered a line, then
// ends: no session holds the process, and it ends their consoles as it
// exits. The console is the program DOVREL_KIT_LEFT_OPEN names.
// test_node_kit.py runs it alone and under node --test (left-open.test.mjs).
import { startSession } from "dovrel/testing";

export async function leaveOpen() {
  for (const terminal of [false, true]) {
    const session = await startSession({ binary: process.env.DOVREL_KIT_LEFT_OPEN, terminal });
    await session.send("/compact");
  }
}

if (process.argv[1] === new URL(import.meta.url).pathname) await leaveOpen();
