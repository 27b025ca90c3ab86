#!/usr/bin/env python3
"""examples/session.py [DOVREL]: one dovrel (by default the pip package's) for
a command, a blank line and an analysis request."""
import json
import subprocess
import sys

# What each kind of line's reply ends with.
COMMAND, BLANK, ANALYSIS = b"ok\n> ", b"> ", b"<<<FINAL_CTX_END>>>\n> "


def read_reply(stream, ending):
    reply = b""
    while not reply.endswith(ending):
        chunk = stream.read1()
        if not chunk:
            raise EOFError("dovrel ended before its reply did")
        reply += chunk
    return reply


def main():
    if len(sys.argv) > 1:
        path = sys.argv[1]
    else:
        import dovrel
        path = dovrel.binary_path()
    proc = subprocess.Popen([path], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                            stderr=subprocess.DEVNULL)
    read_reply(proc.stdout, b"> ")  # the first prompt marker
    for line, ending in [(b"/compact", COMMAND), (b"", BLANK),
                         (b"p99 is up on account APIs, category=latency", ANALYSIS)]:
        proc.stdin.write(line + b"\n")
        proc.stdin.flush()
        reply = read_reply(proc.stdout, ending)
        if ending == ANALYSIS:
            text = reply.split(b"BEGIN ATTRIBUTION JSON ---\x1b[0m\n")[1].split(b"\n\x1b[36m---")[0]
            print("root_cause:", json.loads(text)["root_cause"])
        else:
            print(json.dumps(line.decode()), "got", json.dumps(reply.decode()))
    proc.stdin.close()
    return proc.wait()


sys.exit(main())
