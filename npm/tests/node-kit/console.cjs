"use strict";
// A stand-in console for the kit's tests: it answers each line as the
// installed package's replyFor() says, but for one fault, which touches the
// first analysis reply (or the start, or the end).
const { protocol, replyFor } = require("dovrel");

const stall = () => setInterval(() => {}, 60000);

module.exports = function run(fault) {
  const out = (text) => process.stdout.write(text);
  process.stderr.write(fault === "wrong banner" ? protocol.banner.replace("now", "not") : protocol.banner);
  if (fault === "no prompt") return stall();
  out(protocol.prompt);
  let faulty = fault !== "none";
  const answer = (line) => {
    const reply = replyFor(line);
    if (!faulty || reply === protocol.prompt || reply === protocol.ackReply) return out(reply);
    faulty = false;
    const half = reply.slice(0, reply.length >> 1);
    switch (fault) {
      case "a byte changed":
        return out(half + (reply[half.length] === "a" ? "b" : "a") + reply.slice(half.length + 1));
      case "an ack for an analysis":
        return out(protocol.ackReply);
      case "the line echoed":
        return out(line.toString() + "\n" + reply);
      case "cut short, then ends":
        out(half);
        return process.exit(0);
      case "cut short, then stalls":
        out(half);
        return stall();
      case "ends at a line":
        return process.exit(0);
      case "killed at a line":
        return process.kill(process.pid, "SIGKILL");
      case "stalls at a line":
        return stall();
      case "a byte more":
        return out(reply + "x");
      case "a line on standard error":
        process.stderr.write("warning: slow\n");
        return out(reply);
      default:
        return out(reply);
    }
  };
  let pending = Buffer.alloc(0);
  process.stdin.on("data", (data) => {
    pending = Buffer.concat([pending, data]);
    for (let lf; (lf = pending.indexOf(10)) >= 0; ) {
      const line = pending.subarray(0, lf);
      pending = pending.subarray(lf + 1);
      answer(line);
    }
  });
  process.stdin.on("end", () => (fault === "runs on at the end" ? stall() : process.exit(0)));
  return undefined;
};
