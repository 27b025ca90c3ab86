#!/usr/bin/env python3
"""Drives dovrel through a pseudo-terminal with pexpect (Debian's
python3-pexpect), as a harness for terminal programs does. Echo and output
processing are turned off on the terminal before dovrel starts, so every byte
read is dovrel's own: the banner and then the prompt marker, each reply
exactly as over a pipe.

    examples/terminal.py [DOVREL]
"""
import json
import sys

import pexpect

BANNER = ("All tools are now trusted (!). Tarvik will execute tools without asking "
          "for confirmation.\n")
PROMPT = "> "
REPLY_END = "<<<FINAL_CTX_END>>>\n> "
JSON_BEGIN = "--- BEGIN ATTRIBUTION JSON ---\x1b[0m\n"
JSON_END = "\n\x1b[36m--- END ATTRIBUTION JSON ---"


def main():
    dovrel = sys.argv[1] if len(sys.argv) > 1 else "dovrel"
    # stty runs on the new terminal before exec: set from here once dovrel
    # runs, it would come too late for the banner.
    child = pexpect.spawn("sh", ["-c", 'stty -echo -opost && exec "$0"', dovrel],
                          encoding="utf-8", timeout=60)
    child.expect_exact(PROMPT)
    print("banner as expected:", child.before == BANNER)

    child.send("/compact\n")
    child.expect_exact("ok\n> ")
    print("/compact:", repr(child.before + child.after))

    child.send("cpu is spiking on tesmo-essential\n")
    child.expect_exact(REPLY_END)
    reply = child.before
    attribution = json.loads(reply[reply.index(JSON_BEGIN) + len(JSON_BEGIN):reply.index(JSON_END)])
    print("root_cause:", attribution["root_cause"])
    print("next_checks:", len(attribution["next_checks"]))

    child.sendeof()  # Ctrl-D on an empty line ends the session
    child.expect(pexpect.EOF)
    child.close()
    print("exit status:", child.exitstatus)
    return 0 if child.exitstatus == 0 else 1


if __name__ == "__main__":
    sys.exit(main())
