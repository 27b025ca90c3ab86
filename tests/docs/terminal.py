"""Checks the terminal blocks of the driver's guide, docs/drivers.md, on
fresh pseudo-terminals:

    python3 -m tests.docs.terminal DOVREL

The session at a terminal, typed in the terminal's usual mode; the
terminal recipe, with a dialogue of every byte, against what the program
writes over pipes (examples/terminal.py must use the recipe); and what a
terminal's usual mode does on Linux.
"""
import fcntl
import os
import pty
import re
import select
import shlex
import shutil
import signal
import sys
import time
from typing import Callable, List, Tuple

from tests.docs import common
from tests.docs.common import Replies, Report
from tools import blocks

PAGE = "docs/drivers.md"


def spawn(argv: List[str]) -> Tuple[int, int]:
    """Starts ARGV on a new pseudo-terminal; returns its process and the
    terminal's master."""
    pid, fd = pty.fork()
    if pid == 0:
        try:
            os.execv(argv[0], argv)
        finally:
            os._exit(127)
    return pid, fd


def reap(pid: int, fd: int) -> int:
    """Closes the master, which hangs the terminal up, and returns how the
    child ended (os.waitpid's status); kills it at the deadline."""
    os.close(fd)
    deadline = time.monotonic() + common.DEADLINE
    while time.monotonic() < deadline:
        ended, status = os.waitpid(pid, os.WNOHANG)
        if ended:
            return status
        time.sleep(0.01)
    os.kill(pid, signal.SIGKILL)
    return os.waitpid(pid, 0)[1]


def terminal_session(report: Report, path: str) -> None:
    """Types the lines that follow each "> " in the session on a new
    pseudo-terminal in its usual mode, each once the output so far matches;
    the output, escapes removed and CR LF read as LF, must equal it. Every LF
    must arrive as CR LF, and Ctrl-D must end it."""
    expected = common.block(PAGE, "terminal session")[:-1]  # the session ends at a marker
    pid, fd = spawn([path])
    raw = b""
    deadline = time.monotonic() + common.DEADLINE

    def shown() -> str:
        return common.ESCAPE.sub(b"", raw).replace(b"\r\n", b"\n").decode("utf-8", "replace")

    def read_until(text: str) -> None:
        nonlocal raw
        while shown() != text and time.monotonic() < deadline:
            if select.select([fd], [], [], 0.1)[0]:
                try:
                    chunk = os.read(fd, 65536)
                except OSError:
                    return
                if not chunk:
                    return
                raw += chunk

    for m in re.finditer(r"^> (.+)$", expected, re.M):
        read_until(expected[:m.start(1)])
        os.write(fd, m.group(1).encode() + b"\r")
    read_until(expected)
    report.check("terminal session", shown() == expected, "the terminal showed:\n" + shown())
    report.check("terminal session", b"\n" not in raw.replace(b"\r\n", b""), "an LF arrived without CR")
    os.write(fd, b"\x04")
    deadline = time.monotonic() + common.DEADLINE
    ended, status = os.waitpid(pid, os.WNOHANG)
    while not ended and time.monotonic() < deadline:
        try:
            if select.select([fd], [], [], 0.1)[0]:
                os.read(fd, 65536)
        except OSError:  # EIO: the child has closed the terminal
            time.sleep(0.01)
        ended, status = os.waitpid(pid, os.WNOHANG)
    if ended:
        os.close(fd)
    else:
        reap(pid, fd)
    report.check("terminal session", ended != 0 and status == 0, "Ctrl-D did not end it with status 0")


def converse(argv: List[str], data: bytes, done: Callable[[bytes], bool]) -> Tuple[bytes, int]:
    """Starts ARGV on a new pseudo-terminal and, once the first prompt
    marker has come, writes DATA to it while reading what comes back, until
    done(output) holds, the output ends or the deadline passes; then hangs
    the terminal up. Returns the output and how the child ended (os.waitpid's
    status)."""
    pid, fd = spawn(argv)
    fcntl.fcntl(fd, fcntl.F_SETFL, fcntl.fcntl(fd, fcntl.F_GETFL) | os.O_NONBLOCK)
    out, deadline = b"", time.monotonic() + common.DEADLINE
    while not done(out) and time.monotonic() < deadline:
        started = b"> " in out
        readable, writable, _ = select.select([fd], [fd] if data and started else [], [], 0.1)
        if readable:
            try:
                chunk = os.read(fd, 65536)
            except OSError:  # EIO: the child ended and closed the terminal
                break
            if not chunk:
                break
            out += chunk
        if writable:
            try:
                data = data[os.write(fd, data[:1024]):]
            except BlockingIOError:
                pass
    return out, reap(pid, fd)


# Lines for the terminal recipe: each special byte of a terminal inside a
# line, and a line longer than any terminal's line limit.
RECIPE_DIALOGUE = [
    b"/compact\r\n",                                        # CR LF
    b"why\ris cpu high?\n",                                 # CR
    b"a\x03b category=latency\n",                           # Ctrl-C
    b"a\x1cb\n",                                            # Ctrl-\, U+001C
    b"\x1c/clear\x1c\n",                                    # U+001C, kept by trimming
    b"a\x1ab\n",                                            # Ctrl-Z
    b"a\x04b\n",                                            # Ctrl-D inside a line
    b"\x04\n",                                              # Ctrl-D alone
    b"/compact\x7f\x7f\n",                                  # DEL
    b"/clear \x15\n",                                       # Ctrl-U
    b"category=latency \x17\n",                             # Ctrl-W
    b"/load \x16x\n",                                       # Ctrl-V
    b"\x13 \x11 \x14 \x0f \x19 \x12\n",                     # Ctrl-S, -Q, -T, -O, -Y, -R
    bytes(c for c in range(256) if c != 0x0A) + b"\n",      # every byte
    b"x" * 5000 + b" category=latency\n",                   # past the line limit
    b"/clear\n",
]


def terminal_recipe(report: Report, path: str) -> None:
    """The recipe's command, with the program in place of its path, run on a
    fresh pseudo-terminal: the output must be the banner and then exactly
    what the program writes over pipes for the same input, and hanging up
    must end it."""
    recipe = common.block(PAGE, "terminal recipe")
    words = shlex.split(recipe)
    if len(words) != 4 or words[:2] != ["sh", "-c"]:
        report.check("terminal recipe", False, "not of the form sh -c '...' PATH: " + recipe)
        return
    example = (common.ROOT / "examples" / "terminal.py").read_text(encoding="utf-8")
    report.check("terminal recipe", repr(words[2])[1:-1] in example, "examples/terminal.py does not use it")
    data = b"".join(RECIPE_DIALOGUE)
    out, err = common.run(path, data)
    want = err + out
    sh = shutil.which("sh") or "/bin/sh"
    got, status = converse([sh, "-c", words[2], path], data, lambda got: len(got) >= len(want))
    if got != want:
        at = next((i for i, (a, b) in enumerate(zip(got, want)) if a != b), min(len(got), len(want)))
        report.check("terminal recipe", False, "the output differs from the pipe's at byte %d of %d "
                     "(got %r, want %r)" % (at, len(want), got[at:at + 40], want[at:at + 40]))
    hung_up = os.WIFSIGNALED(status) and os.WTERMSIG(status) == signal.SIGHUP
    report.check("terminal recipe", hung_up or (os.WIFEXITED(status) and os.WEXITSTATUS(status) == 0),
                 "hanging up did not end dovrel by SIGHUP or with status 0 (status %d)" % status)


def terminal_usual_mode(report: Report, path: str, replies: Replies) -> None:
    """Each row of what a terminal in its usual mode does on Linux, tried on
    a fresh pseudo-terminal. Echo and output processing are off only to read
    the replies easily; they change nothing on input."""
    if not sys.platform.startswith("linux"):
        report.skip("terminal usual mode", "the table is for Linux")
        return
    argv = [shutil.which("sh") or "/bin/sh", "-c", 'stty -echo -opost && exec "$0"', path]
    key = replies.key
    blank_after_command = replies.ack + replies.prompt

    def reply_to(line: bytes) -> str:
        out, _ = converse(argv, line, lambda got: got.endswith((replies.cpu, replies.latency)))
        kinds = replies.kinds(out[out.find(replies.prompt) + len(replies.prompt):])
        return kinds[0] if kinds else "nothing"

    for writes, gets in blocks.rows(common.block(PAGE, "terminal usual mode")):
        whole = re.fullmatch(r"a line of (\d+) bytes, then CR", writes)
        cut = re.fullmatch(r"a line of (\d+) bytes or more, then CR", writes)
        key_byte = re.fullmatch(r"Ctrl-\S+ \(`(.+)`\) inside a line", writes)
        if whole and gets == "the whole line":
            n = int(whole.group(1))
            line = b"x" * (n - len(key)) + key
            report.check("terminal usual mode", reply_to(line + b"\r") == "the latency answer",
                         "a line of %d bytes was not answered whole" % n)
        elif cut and re.fullmatch(r"its first (\d+) bytes", gets):
            # Lines of N bytes, the key ending at the last byte kept and at
            # the first one dropped.
            n, first = int(cut.group(1)), int(gets.split()[2])
            kept = b"x" * (first - len(key)) + key + b"y" * (n - first)
            lost = b"x" * (first + 1 - len(key)) + key + b"y" * (n - first - 1)
            report.check("terminal usual mode", reply_to(kept + b"\r") == "the latency answer"
                         and reply_to(lost + b"\r") == "the CPU-spike answer",
                         "a line of %d bytes was not cut to %d" % (n, first))
        elif writes == "CR LF at the end of a line" and gets == "the line, then a blank line":
            out, _ = converse(argv, b"/compact\r\n", lambda got: got.endswith(blank_after_command))
            report.check("terminal usual mode", out.endswith(blank_after_command),
                         "CR LF did not give an extra marker")
        elif key_byte and re.fullmatch(r"nothing: (SIG[A-Z]+) ends dovrel", gets):
            number = getattr(signal, gets.split()[1])
            _, status = converse(argv, b"a" + common.c_string('"%s"' % key_byte.group(1)) + b"b\r",
                                 lambda got: False)
            report.check("terminal usual mode", os.WIFSIGNALED(status) and os.WTERMSIG(status) == number,
                         "%s did not end dovrel by %s" % (writes, gets.split()[1]))
        elif writes == "Ctrl-D (`\\x04`) at the start of a line" and \
                gets == "the end of its input: dovrel exits with status 0":
            _, status = converse(argv, b"\x04", lambda got: False)
            report.check("terminal usual mode", os.WIFEXITED(status) and os.WEXITSTATUS(status) == 0,
                         "Ctrl-D did not end dovrel with status 0 (status %d)" % status)
        else:
            report.check("terminal usual mode", False, "no way to check the row: %s | %s" % (writes, gets))


def check(report: Report, argv: List[str]) -> str:
    path = common.program(argv, "python3 -m tests.docs.terminal DOVREL")
    terminal_session(report, path)
    terminal_recipe(report, path)
    terminal_usual_mode(report, path, Replies(path))
    return "the terminal blocks of %s match the program on pseudo-terminals" % PAGE


if __name__ == "__main__":
    raise SystemExit(common.main("docs_terminal", check))
