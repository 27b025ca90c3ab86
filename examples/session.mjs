// node examples/session.mjs [DOVREL]: one dovrel (by default the npm package's)
// for a command, a blank line and an analysis request.
import { spawn } from "node:child_process";

// What each kind of line's reply ends with.
const COMMAND = "ok\n> ", BLANK = "> ", ANALYSIS = "<<<FINAL_CTX_END>>>\n> ";

const path = process.argv[2] ?? (await import("dovrel")).binaryPath;
const dovrel = spawn(path, [], { stdio: ["pipe", "pipe", "ignore"] });
const chunks = dovrel.stdout.setEncoding("utf8")[Symbol.asyncIterator]();

async function readReply(ending) {
  let reply = "";
  while (!reply.endsWith(ending)) {
    const { value, done } = await chunks.next();
    if (done) throw new Error("dovrel ended before its reply did");
    reply += value;
  }
  return reply;
}

await readReply("> "); // the first prompt marker
for (const [line, ending] of [["/compact", COMMAND], ["", BLANK],
                              ["p99 is up on account APIs, category=latency", ANALYSIS]]) {
  dovrel.stdin.write(line + "\n");
  const reply = await readReply(ending);
  if (ending === ANALYSIS) {
    const json = reply.split("BEGIN ATTRIBUTION JSON ---\x1b[0m\n")[1].split("\n\x1b[36m---")[0];
    console.log("root_cause:", JSON.parse(json).root_cause);
  } else {
    console.log(JSON.stringify(line), "got", JSON.stringify(reply));
  }
}
dovrel.stdin.end();
dovrel.on("close", (status) => process.exit(status ?? 1));
