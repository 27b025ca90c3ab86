#!/usr/bin/env python3
"""Drives dovrel the way a test harness does: start it, wait for the prompt
marker, send one request, read to the end of the reply, and take the
attribution JSON and the context block out of it.

    examples/driver.py [DOVREL [REQUEST]]
"""
import json
import os
import subprocess
import sys

PROMPT = b"> "
REPLY_END = b"<<<FINAL_CTX_END>>>\n> "
JSON_BEGIN = b"--- BEGIN ATTRIBUTION JSON ---\x1b[0m\n"
JSON_END = b"\x1b[36m--- END ATTRIBUTION JSON ---"
CTX_BEGIN = b"<<<FINAL_CTX_START>>>"
CTX_END = b"<<<FINAL_CTX_END>>>"


def read_until(fd, marker):
    """Reads until the output ends with marker. A "> " can stand inside the
    JSON, so a reply is only over at its known last bytes."""
    data = b""
    while not data.endswith(marker):
        chunk = os.read(fd, 65536)
        if not chunk:
            raise EOFError("dovrel ended before %r" % marker)
        data += chunk
    return data


def ask(proc, request):
    proc.stdin.write(request.encode() + b"\n")
    proc.stdin.flush()
    reply = read_until(proc.stdout.fileno(), REPLY_END)
    attribution = reply[reply.index(JSON_BEGIN) + len(JSON_BEGIN):reply.index(JSON_END)]
    context = reply[reply.index(CTX_BEGIN):reply.index(CTX_END) + len(CTX_END)]
    return json.loads(attribution), context.decode()


def main():
    dovrel = sys.argv[1] if len(sys.argv) > 1 else "dovrel"
    request = sys.argv[2] if len(sys.argv) > 2 else "p99 is up on account APIs, category=latency"
    proc = subprocess.Popen([dovrel], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                            stderr=subprocess.DEVNULL)
    read_until(proc.stdout.fileno(), PROMPT)
    attribution, context = ask(proc, request)
    print("root_cause:", attribution["root_cause"])
    print("confidence:", attribution["confidence"])
    print("context lines:", len(context.splitlines()))
    proc.stdin.close()
    return proc.wait()


if __name__ == "__main__":
    sys.exit(main())
