"""Checks the strace recipes for delays and faults of the driver's guide,
docs/drivers.md:

    python3 -m tests.docs.faults DOVREL

Each row's command runs with the program in place of dovrel, driven a line
at a time; what comes must be what the row says, and the calls, lines and
delays the row names must be the command's. It needs strace on Linux and
a static program that makes no calls of its own before dovrel's.
"""
import fcntl
import os
import re
import shlex
import shutil
import signal
import struct
import subprocess
import sys
import tempfile
import termios
import time
from typing import Dict, List, Tuple

from tests.docs import common
from tests.docs.common import Replies, Report
from tools import blocks

PAGE = "docs/drivers.md"


def calls_before(strace: str, path: str) -> Dict[str, int]:
    """How many reads the program makes before dovrel's first read of its
    input, and writes before its banner."""
    with tempfile.NamedTemporaryFile("r") as log:
        done = subprocess.run([strace, "-f", "-o", log.name, "-e", "trace=read,write", path],
                              input=b"", capture_output=True, timeout=common.DEADLINE, check=False)
        if done.returncode != 0:
            raise common.Skipped("strace cannot trace here: %s" % done.stderr.decode().strip())
        calls = re.findall(r"^\d+ +(read|write)\((\d+),", log.read(), re.M)
    if ("read", "0") not in calls or ("write", "2") not in calls:
        raise common.Failure("%s neither wrote its banner nor read its input" % path)
    first_read, banner = calls.index(("read", "0")), calls.index(("write", "2"))
    return {"read": [c for c, _ in calls[:first_read]].count("read"),
            "write": [c for c, _ in calls[:banner]].count("write")}


def dynamically_linked(path: str) -> bool:
    """Whether an ELF file names a program interpreter (a dynamic loader)."""
    with open(path, "rb") as f:
        head = f.read(64)
        if head[:4] != b"\x7fELF" or head[4] != 2 or head[5] != 1:
            return True  # not a 64-bit little-endian ELF file: assume so
        phoff, = struct.unpack_from("<Q", head, 32)
        size, count = struct.unpack_from("<HH", head, 54)
        f.seek(phoff)
        table = f.read(size * count)
    return any(struct.unpack_from("<I", table, i * size)[0] == 3 for i in range(count))


class Driven:
    """A command started over pipes, driven one line at a time."""

    def __init__(self, argv: List[str]) -> None:
        self.proc = subprocess.Popen(argv, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE)
        self.command = " ".join(argv)
        self.out = b""
        self.deadline = time.monotonic() + common.DEADLINE

    def read_to(self, length: int) -> None:
        """Reads until the output holds LENGTH bytes or ends."""
        assert self.proc.stdout
        while len(self.out) < length:
            if time.monotonic() > self.deadline:
                self.proc.kill()
                raise common.Failure("faults: %s timed out" % self.command)
            chunk = os.read(self.proc.stdout.fileno(), 65536)
            if not chunk:
                return
            self.out += chunk

    def send(self, data: bytes) -> None:
        assert self.proc.stdin
        self.proc.stdin.write(data)
        self.proc.stdin.flush()

    def drained(self) -> None:
        """Waits until everything sent has been read."""
        assert self.proc.stdin
        left = bytearray(4)
        while True:
            fcntl.ioctl(self.proc.stdin.fileno(), termios.FIONREAD, left)
            if struct.unpack("i", left)[0] == 0:
                return
            if time.monotonic() > self.deadline:
                self.proc.kill()
                raise common.Failure("faults: %s did not read its input" % self.command)
            time.sleep(0.01)

    def end(self) -> Tuple[bytes, bytes, int]:
        assert self.proc.stdin and self.proc.stdout and self.proc.stderr
        try:
            self.proc.stdin.close()
        except BrokenPipeError:
            pass
        self.out += self.proc.stdout.read()
        return self.out, self.proc.stderr.read(), self.proc.wait(common.DEADLINE)


# The output expected, the output, standard error and the exit status.
Outcome = Tuple[bytes, bytes, bytes, int]


def fault_dialogue(replies: Replies) -> List[Tuple[bytes, bytes]]:
    """The lines the faults check sends, each with its reply."""
    return [(b"/clear", replies.ack), (b"why is cpu high?", replies.cpu), (b"", replies.prompt),
            (b"p99 is up, " + replies.key, replies.latency), (b"/compact", replies.ack)]


def drive(argv: List[str], replies: Replies, lost: int = 0, end: int = 0) -> Outcome:
    """Sends the fault dialogue one line at a time, each once the reply
    before it has come. Write 1 is the banner, 2 the first marker, and each
    later one the reply to one line. Write LOST is expected to be lost, and
    the process to end at write END."""
    driven = Driven(argv)
    want = replies.prompt
    driven.read_to(len(want))
    for n, (line, reply) in enumerate(fault_dialogue(replies), start=3):
        driven.send(line + b"\n")
        if n == end:
            break
        if n == lost:
            driven.drained()
            continue
        want += reply
        driven.read_to(len(want))
        if driven.out != want:
            break
    out, err, status = driven.end()
    return want, out, err, status


def input_failing(argv: List[str], replies: Replies, when: int) -> Outcome:
    """Read WHEN fails: the reads before it each bring one /clear line, the
    last of them also the start of a line, which must get no answer."""
    driven = Driven(argv)
    want = replies.prompt
    driven.read_to(len(want))
    for n in range(1, when):
        # One write, sent once the reply before it has come: one read.
        driven.send(b"/clear\n" + (b"why is cpu" if n == when - 1 else b""))
        want += replies.ack
        driven.read_to(len(want))
    out, err, status = driven.end()
    return want, out, err, status


ORDINAL_LINES = {"first": 1, "second": 2, "third": 3, "fourth": 4}


def said_as_done(command: str, does: str) -> bool:
    """Whether the calls, lines and delays that a row of the faults table
    names are the command's: "its 3rd write" is write 3, "the reply to the
    first line" write 3 too, "200 ms" a delay of 200ms."""
    when = dict(re.findall(r"inject=(read|write):\S*when=(\d+)", command))
    calls = re.findall(r"(\d+)(?:st|nd|rd|th) (read|write)", does)
    if any(when.get(call) != n for n, call in calls):
        return False
    for ordinal in re.findall(r"the reply to the (\w+) line", does):
        if ORDINAL_LINES.get(ordinal, 0) + 2 != int(when.get("write", 0)):
            return False
    delays = re.findall(r"delay_enter=(\d+)ms", command)
    return delays == re.findall(r"(\d+) ms", does)


def command_form(report: Report, fault: str, command: str, does: str) -> bool:
    """Whether a row names the command's own numbers and its command is
    strace -f -o /dev/null ... dovrel."""
    report.check("faults", said_as_done(command, does), "%s: the numbers in %r are not the "
                 "command's" % (fault, does))
    words = shlex.split(command)
    return report.check("faults", words[:4] == ["strace", "-f", "-o", "/dev/null"] and words[-1] == "dovrel",
                        "%s: not strace -f -o /dev/null ... dovrel" % fault)


def check_row(report: Report, strace: str, path: str, replies: Replies, banner: bytes,
              fault: str, command: str) -> None:
    """Runs a row's command with the program in place of dovrel."""
    words = shlex.split(command)
    argv = [strace] + words[1:-1] + [path]
    injected = re.findall(r"-e inject=(read|write):(\S+)", command)
    options = [dict(o.split("=", 1) for o in rest.split(":")) for _, rest in injected]
    calls = [call for call, _ in injected]
    status_wanted = 0
    if fault == "slow replies" and calls == ["write"] and "delay_enter" in options[0]:
        want, out, err, status = drive(argv, replies)
    elif fault == "a lost reply" and calls == ["write"] and options[0].get("error") == "EIO":
        want, out, err, status = drive(argv, replies, lost=int(options[0]["when"]))
    elif fault == "the output ending before a reply" and calls == ["write"] and \
            options[0].get("signal") == "KILL":
        want, out, err, status = drive(argv, replies, end=int(options[0]["when"]))
        status_wanted = -signal.SIGKILL
    elif fault == "input failing" and calls == ["read"] and options[0].get("error") == "EIO":
        want, out, err, status = input_failing(argv, replies, int(options[0]["when"]))
    elif fault == "interrupted calls" and {o.get("error") for o in options} <= {"EINTR", "EAGAIN"}:
        want, out, err, status = drive(argv, replies)
    else:
        report.check("faults", False, "no way to check the row %r" % fault)
        return
    report.check("faults", out == want, "%s: got the replies %s"
                 % (fault, replies.kinds(out[len(replies.prompt):])))
    report.check("faults", err == banner, "%s: standard error differs" % fault)
    report.check("faults", status == status_wanted, "%s: exit status %d" % (fault, status))


def check(report: Report, argv: List[str]) -> str:
    path = common.program(argv, "python3 -m tests.docs.faults DOVREL")
    rows = [(fault, blocks.code(cell)) for fault, cell, does in blocks.rows(common.block(PAGE, "faults"))
            if command_form(report, fault, blocks.code(cell), does)]
    strace = shutil.which("strace")
    if not sys.platform.startswith("linux") or strace is None:
        raise common.Skipped("strace not found")
    with open(path, "rb") as f:
        if f.read(2) == b"#!":
            raise common.Skipped("the program runs through an emulator, which strace would trace too")
    before = calls_before(strace, path)
    if any(before.values()):
        if not dynamically_linked(path):
            raise common.Failure("a static program made calls of its own before dovrel's: %s" % before)
        raise common.Skipped("before dovrel's own calls the program reads %d times and writes %d "
                             "times (a dynamic loader or a sanitizer), so the counts differ"
                             % (before["read"], before["write"]))
    replies = Replies(path)
    banner = common.run(path, b"")[1]
    for fault, command in rows:
        check_row(report, strace, path, replies, banner, fault, command)
    return "each strace recipe of %s does what its row says" % PAGE


if __name__ == "__main__":
    raise SystemExit(common.main("docs_faults", check))
