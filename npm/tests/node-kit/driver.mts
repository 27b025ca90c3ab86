// A test kit user in TypeScript, compiled with tsc --strict against the
// installed declarations and run: as an ES module, and in CommonJS's form.
import { ReplyError, startSession } from "dovrel/testing";
import type { Reason, Reply, Session, TranscriptEntry } from "dovrel/testing";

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
  const refused: unknown = await session.send("/clear").catch((error: unknown) => error);
  if (refused instanceof ReplyError) {
    const reason: Reason = refused.reason;
    const stream: string | null = refused.stream;
    out.push(`${reason} ${stream}`);
  }
  console.log(out.join("\n"));
}

main().catch((error: Error) => {
  console.error(error.message);
  process.exit(1);
});
