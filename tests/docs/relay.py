"""Checks the relay's recipes of the driver's guide, docs/drivers.md:

    python3 -m tests.docs.relay DOVREL-RELAY

Each row's command runs with the relay given in place of dovrel-relay; it
starts the dovrel beside it. A driver sends a dialogue a line at a time and
times every read. Whatever options the command holds must do what the relay
promises: a late start, late replies, replies in pieces no larger than the
slice and no closer than its gap, and the fault in the reply and at the
byte the command names or after the time, ending as --then says, or going
on after a pause. The terminal recipe, on a fresh pseudo-terminal, must
pass the relay its options. The recording steps, with dovrel as the real
console, must replay what they recorded, and the hand-written recording
must replay every piece it holds.
"""
import json
import os
import select
import shlex
import shutil
import signal
import re
import subprocess
import tempfile
import time
from typing import Dict, List, Optional, Tuple

from tests.docs import common, terminal
from tests.docs.common import Replies, Report
from tools import blocks

PAGE = "docs/drivers.md"
# A little time for a process to start or a pipe to carry a write: what a
# lower bound allows itself, and what "nothing more came" waits.
QUIET = 0.5


class Driver:
    """The relay over pipes, read as soon as anything comes; each read's
    time and size is kept."""

    def __init__(self, argv: List[str], folder: Optional[str] = None) -> None:
        self.started = time.monotonic()
        self.proc = subprocess.Popen(argv, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=subprocess.DEVNULL, cwd=folder)
        assert self.proc.stdin and self.proc.stdout
        self.out = self.proc.stdout.fileno()
        self.reads: List[Tuple[float, int]] = []
        self.ended = False

    def read(self, length: int, wait: float) -> bytes:
        """Up to LENGTH bytes, read as they come, until they are all in, the
        output ends, or WAIT seconds pass."""
        got = b""
        deadline = time.monotonic() + wait
        while len(got) < length and not self.ended:
            left = deadline - time.monotonic()
            if left <= 0 or not select.select([self.out], [], [], left)[0]:
                break
            chunk = os.read(self.out, length - len(got))
            if not chunk:
                self.ended = True
                break
            self.reads.append((time.monotonic(), len(chunk)))
            got += chunk
        return got

    def send(self, line: bytes) -> float:
        assert self.proc.stdin
        self.proc.stdin.write(line + b"\n")
        self.proc.stdin.flush()
        return time.monotonic()

    def end(self) -> Optional[int]:
        """Closes the input and waits for the relay: its status, or None
        when it had to be killed."""
        assert self.proc.stdin and self.proc.stdout
        try:
            self.proc.stdin.close()
        except BrokenPipeError:
            pass
        try:
            status: Optional[int] = self.proc.wait(common.DEADLINE)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
            status = None
        self.proc.stdout.close()
        return status


def options(argv: List[str]) -> Dict[str, List[str]]:
    """The command's options by name, each with its values in order."""
    found: Dict[str, List[str]] = {}
    words = iter(argv)
    for word in words:
        if not word.startswith("--"):
            raise common.Failure("relay: %s is not an option" % word)
        found.setdefault(word[2:], []).append(next(words, ""))
    return found


def pair(value: str, second: float) -> Tuple[float, float]:
    first, _, rest = value.partition(":")
    return float(first), float(rest) if rest else second


def faults(opts: Dict[str, List[str]]) -> Dict[int, Tuple[str, str]]:
    """Each reply's fault, the first --at for it, as its byte or @time and
    its --then. A fault that ends the session drops the ones after it."""
    found: Dict[int, Tuple[str, str]] = {}
    for at, then in zip(opts.get("at", []), opts.get("then", [])):
        n, how, where = re.fullmatch(r"(\d+)(?:([:@])(\d+))?", at).groups()  # type: ignore
        found.setdefault(int(n), ((how or ":") + (where or "0"), then))
        if not then.startswith("pause:"):
            break
    return found


def check_row(report: Report, relay: str, replies: Replies, command: str) -> None:
    argv = shlex.split(command)
    part = "relay: " + command
    if not report.check(part, argv[:1] == ["dovrel-relay"], "does not start dovrel-relay"):
        return
    opts = {name: values[-1] for name, values in options(argv[1:]).items()}
    lines = [b"/compact", b"why is cpu high?", b"", b"p99 is up, " + replies.key]
    due = [replies.prompt, replies.ack, replies.cpu, replies.prompt, replies.latency]
    planned = faults(options(argv[1:]))
    start = pair(opts.get("start", "0"), 0)[0] / 1000
    latency, jitter = (x / 1000 for x in pair(opts.get("latency", "0"), 0))
    piece, gap = pair(opts["slice"], 0) if "slice" in opts else (0, 0)
    with tempfile.TemporaryDirectory() as folder:
        driver = Driver([relay] + argv[1:], folder)
        check_replies(report, part, driver, due, lines, planned, (start, latency, jitter),
                      (piece, gap), opts)


def check_replies(report: Report, part: str, driver: Driver, due: List[bytes],
                  lines: List[bytes], planned: Dict[int, Tuple[str, str]],
                  times: Tuple[float, float, float], slices: Tuple[float, float],
                  opts: Dict[str, str]) -> None:
    start, latency, jitter = times
    piece, gap = slices
    sent = driver.started
    for n, reply in enumerate(due):
        if n:
            sent = driver.send(lines[n - 1])
        first = len(driver.reads)
        where, then = planned.get(n, ("", ""))
        if where.startswith("@"):
            # By then the relay has written what it had of the reply.
            got = driver.read(len(reply), common.DEADLINE)
            report.check(part, reply.startswith(got), "reply %d: other bytes came" % n)
            if not then.startswith("pause:"):
                late = time.monotonic() - sent
                check_fault(report, part, driver, then)
                report.check(part, late >= int(where[1:]) / 1000 * 0.95,
                             "reply %d ended %.0f ms after its line" % (n, late * 1000))
                return
            continue
        want = reply[:int(where[1:])] if where else reply
        got = driver.read(len(want), common.DEADLINE)
        shown = "reply %d: %d bytes of the %d due came" % (n, len(got), len(want))
        if not report.check(part, got == want, shown):
            break
        if then.startswith("pause:"):
            stopped = time.monotonic()
            rest = driver.read(len(reply) - len(want), common.DEADLINE)
            report.check(part, want + rest == reply, "reply %d did not go on after its pause" % n)
            held = next((t for t, _ in driver.reads[first:] if t > stopped), stopped) - stopped
            report.check(part, not rest or held >= int(then[6:]) / 1000 * 0.9,
                         "reply %d stopped %.0f ms, not %s" % (n, held * 1000, then[6:]))
            continue
        came = driver.reads[first:]
        if came:
            delay = came[0][0] - sent
            lower = start if n == 0 else latency
            report.check(part, delay >= lower * 0.95, "reply %d began %.0f ms after its line, "
                         "before %.0f ms" % (n, delay * 1000, lower * 1000))
            if n and "latency" in opts:
                report.check(part, delay <= latency + jitter + common.DEADLINE / 2,
                             "reply %d began %.0f ms after its line" % (n, delay * 1000))
        if piece:
            report.check(part, all(size <= piece for _, size in came),
                         "reply %d came in reads of up to %d bytes" % (n, max(s for _, s in came)))
            span = came[-1][0] - came[0][0] if came else 0
            report.check(part, span >= (len(came) - 1) * gap / 1000 * 0.9,
                         "reply %d: %d pieces in %.0f ms" % (n, len(came), span * 1000))
        if then:
            check_fault(report, part, driver, then)
            return
    report.check(part, driver.read(1, QUIET) == b"", "wrote more than its replies")
    report.check(part, driver.end() == 0, "did not end with status 0")


def check_fault(report: Report, part: str, driver: Driver, then: str) -> None:
    """After the fault's bytes: what --then says."""
    how, _, value = then.partition(":")
    more = driver.read(1, QUIET)
    if how == "stall":
        report.check(part, more == b"" and not driver.ended, "wrote on, or ended, at a stall")
        driver.send(b"/clear")  # still read, so this does not block
        report.check(part, driver.proc.poll() is None, "ended at a stall")
        driver.proc.kill()
        driver.end()
        return
    end = more or driver.read(1, common.DEADLINE)
    report.check(part, end == b"" and driver.ended, "its output did not end at the fault")
    if how == "close":
        report.check(part, driver.proc.poll() is None, "ended when its output closed")
        report.check(part, driver.end() == 0, "did not end with status 0 once its input ended")
        return
    status = driver.end()
    if how == "exit":
        report.check(part, status == int(value or 1), "ended with %s" % status)
    elif how == "signal":
        number = getattr(signal, "SIG" + value, None)
        report.check(part, number is not None and status == -number, "ended with %s" % status)
    else:
        report.check(part, False, "no --then the check knows: " + then)


def check_terminal_recipe(report: Report, relay: str, dovrel: str, replies: Replies) -> None:
    """The terminal recipe with the relay's path and options after it: the
    reply must end where --at says, and the relay with --then's status. A
    recipe that drops them runs the relay without options, which answers
    whole."""
    part = "terminal recipe with the relay's options"
    words = shlex.split(common.block(PAGE, "terminal recipe"))
    if not report.check(part, len(words) == 4 and words[:2] == ["sh", "-c"],
                        "not of the form sh -c '...' PATH"):
        return
    argv = [shutil.which("sh") or "/bin/sh", "-c", words[2], relay, "--at", "1:100",
            "--then", "exit:3"]
    want = common.run(dovrel, b"")[1] + replies.prompt + replies.cpu[:100]
    got, status = terminal.converse(argv, b"why is cpu high?\n", lambda out: len(out) > len(want))
    report.check(part, got == want, "%d bytes came, not the banner, the marker and 100 bytes of "
                 "the reply" % len(got))
    report.check(part, os.WIFEXITED(status) and os.WEXITSTATUS(status) == 3,
                 "the relay did not exit with status 3 (status %d)" % status)


def converse(argv: List[str], folder: str, lines: List[bytes]) -> Tuple[bytes, int]:
    """Sends LINES at once and closes the input: the output and the status."""
    done = subprocess.run(argv, input=b"".join(line + b"\n" for line in lines), cwd=folder,
                          capture_output=True, timeout=common.DEADLINE, check=False)
    return done.stdout, done.returncode


def check_recording_steps(report: Report, relay: str, dovrel: str) -> None:
    """The steps of the recording recipe, with dovrel as the real console:
    each replay must write what the recording run wrote, and the check must
    find no difference."""
    lines = [b"/compact", b"why is cpu high?", b""]
    with tempfile.TemporaryDirectory() as folder:
        outs = []
        for step, command in blocks.rows(common.block(PAGE, "relay recording")):
            words = shlex.split(blocks.code(command))
            part = "relay recording, %s: %s" % (step, blocks.code(command))
            if not report.check(part, words[:1] == ["dovrel-relay"], "does not start dovrel-relay"):
                continue
            argv = [relay] + [dovrel if w == "real-console" else w for w in words[1:]]
            out, status = converse(argv, folder, [] if "--check" in words else lines)
            report.check(part, status == 0, "exited %d" % status)
            if "--check" not in words:
                outs.append(out)
        report.check("relay recording", len(set(outs)) == 1 and len(outs) > 1,
                     "the replays wrote other bytes than the recording run")


def check_hand_written(report: Report, relay: str) -> None:
    """The hand-written recording, replayed: every piece, in order."""
    part = "relay hand-written recording"
    text = common.block(PAGE, part)
    records = [json.loads(line) for line in text.splitlines()]
    lines = [r["line"].encode() for r in records if "line" in r]
    want = b"".join(r["out"].encode() for r in records if "out" in r)
    with tempfile.TemporaryDirectory() as folder:
        with open(os.path.join(folder, "broken.jsonl"), "w") as f:
            f.write(text)
        out, status = converse([relay, "--replay", "broken.jsonl"], folder, lines)
    report.check(part, out == want and status == 0,
                 "exited %d and wrote %r" % (status, out[-60:]))


def check(report: Report, argv: List[str]) -> str:
    relay = os.path.abspath(common.program(argv, "python3 -m tests.docs.relay DOVREL-RELAY"))
    dovrel = os.path.join(os.path.dirname(os.path.abspath(relay)), "dovrel")
    replies = Replies(dovrel)
    rows = blocks.rows(common.block(PAGE, "relay"))
    for _, command, _ in rows:
        check_row(report, relay, replies, blocks.code(command))
    check_terminal_recipe(report, relay, dovrel, replies)
    check_recording_steps(report, relay, dovrel)
    check_hand_written(report, relay)
    return ("the %d relay recipes of %s, its terminal recipe and its recordings do what their "
            "options say" % (len(rows), PAGE))


if __name__ == "__main__":
    raise SystemExit(common.main("docs_relay", check))
