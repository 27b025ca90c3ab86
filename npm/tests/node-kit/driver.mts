// A test kit user in TypeScript, compiled with tsc --strict against the
// installed declarations and run: as an ES module, and in CommonJS's form.
import { startSession } from "dovrel/testing";
import type { Reply, Session, TranscriptEntry } from "dovrel/testing";

function summary(reply: Reply): string {
  switch (reply.kind) {
    case "analysis":
      return `${reply.attribution.root_cause.length > 0} ${reply.attribution.signals[0].metric} ${reply.context.startsWith("<<<FINAL_CTX_START>>>")}`;
    case "ack":
    case "prompt":
      return `${reply.kind} ${reply.raw.length}`;
  }
}

async function main(): Promise<void> {
  const session: Session = await startSession({ timeout: 5000, terminal: false });
  const out: string[] = [];
  for (const line of ["p99 is up, category=latency", "/compact", "", new TextEncoder().encode("why?")]) {
    out.push(summary(await session.send(line)));
  }
  const ending: { code: number | null; signal: string | null } = await session.close();
  const sent: TranscriptEntry[] = session.transcript.filter((entry) => entry.direction === "sent");
  out.push(`${ending.code} ${ending.signal} ${sent.length} ${sent[0].stream}`);
  console.log(out.join("\n"));
}

main().catch((error: Error) => {
  console.error(error.message);
  process.exit(1);
});
