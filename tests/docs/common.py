"""What the checks of the pages share: where each marked block stands, the
program under test and the replies it writes, shell sessions, roff text
and the way a check reports.

A check is a module run from the repository root, such as

    python3 -m tests.docs.protocol build/test/dovrel

It prints each difference, naming the block, and exits 1. A part that
cannot run here is named with the reason and left out; when nothing can
run, the check exits 77, which CTest reports as skipped.
"""
import ast
import os
import re
import subprocess
import sys
import tempfile
from pathlib import Path
from typing import Callable, Dict, List, Tuple

from tools import blocks

ROOT = Path(__file__).resolve().parent.parent.parent
ESCAPE = re.compile(rb"\x1b\[[0-9;]*m")
DEADLINE = 30  # seconds; only a guard against a hang
SKIPPED = 77


class Failure(Exception):
    """A page or a program that a check cannot even read."""


class Skipped(Exception):
    """Why nothing of a check can run here."""


class Report:
    """The differences a check finds, each named by its block."""

    def __init__(self, name: str) -> None:
        self.name = name
        self.failures: List[str] = []

    def check(self, part: str, ok: bool, detail: str = "") -> bool:
        if not ok:
            self.failures.append("%s: %s" % (part, detail or "differs"))
        return ok

    def skip(self, part: str, reason: str) -> None:
        print("%s: %s not checked here: %s" % (self.name, part, reason))


def main(name: str, check: Callable[[Report, List[str]], str]) -> int:
    """Runs CHECK with a report and the command line's arguments. CHECK
    returns what matched, for the closing line."""
    report = Report(name)
    skipped = None
    try:
        matched = check(report, sys.argv[1:])
    except Skipped as reason:
        skipped = reason
    except (Failure, blocks.BlockError) as error:
        report.failures.append(str(error))
    for failure in report.failures:
        print("%s: %s" % (name, failure))
    if report.failures:
        return 1
    if skipped:
        print("%s: not checked here: %s" % (name, skipped))
        return SKIPPED
    print("%s: %s" % (name, matched))
    return 0


def program(argv: List[str], usage: str) -> str:
    """The program under test, the one argument of a check."""
    if len(argv) != 1 or argv[0].startswith("-"):
        raise Failure("usage: " + usage)
    if not os.path.isfile(argv[0]) or not os.access(argv[0], os.X_OK):
        raise Failure("%s is not a program" % argv[0])
    return argv[0]


# --- The pages and their blocks ---

def pages() -> List[Path]:
    """The project's pages, where marked blocks stand."""
    return [ROOT / "README.md", ROOT / "CONTRIBUTING.md", ROOT / "CHANGELOG.md",
            *sorted((ROOT / "docs").glob("*.md"))]


def block(page: str, name: str, kind: str = "checked") -> str:
    """The block NAME of PAGE, which must be the one page that has it."""
    found = [p for p in pages() if (kind, name) in blocks.blocks(p)]
    if found != [ROOT / page]:
        raise Failure("the block %s %r belongs on %s alone, and stands on %s"
                      % (kind, name, page, [str(p.relative_to(ROOT)) for p in found] or "no page"))
    return blocks.blocks(ROOT / page)[(kind, name)]


def constants() -> Dict[str, str]:
    """The constants block of the protocol page, by name."""
    return {name: blocks.code(value) for name, value in
            blocks.rows(block("docs/protocol.md", "constants"))}


def c_string(literal: str) -> bytes:
    """The bytes of a C string literal as the pages write them."""
    try:
        value = ast.literal_eval("b" + literal)
    except (SyntaxError, ValueError):
        raise Failure("not a C string: %s" % literal) from None
    if not isinstance(value, bytes):
        raise Failure("not a C string: %s" % literal)
    return value


# --- The program and its replies ---

def run(path: str, data: bytes) -> Tuple[bytes, bytes]:
    """The standard output and error of the program given DATA as input."""
    done = subprocess.run([path], input=data, capture_output=True, timeout=DEADLINE, check=False)
    if done.returncode != 0:
        raise Failure("%s exited %d" % (path, done.returncode))
    return done.stdout, done.stderr


class Replies:
    """The four replies a line can get, as the program writes them, named
    as the pages name them. Each comes from a line of its kind."""

    def __init__(self, path: str) -> None:
        self.key = constants().get("category key", "").encode()
        self.prompt = run(path, b"")[0]

        def reply_to(line: bytes) -> bytes:
            out = run(path, line + b"\n")[0]
            if not out.startswith(self.prompt):
                raise Failure("the output does not start with the prompt marker")
            return out[len(self.prompt):]

        self.ack = reply_to(b"/clear")
        self.cpu = reply_to(b"why is cpu high?")
        self.latency = reply_to(b"p99 is up, " + self.key)
        self.by_kind = {"the marker alone": self.prompt, "ok": self.ack,
                        "the CPU-spike answer": self.cpu, "the latency answer": self.latency}
        if self.latency == self.cpu:
            raise Failure("constants: a line that holds the category key %r gets the CPU-spike "
                          "answer" % self.key.decode())
        for kind, reply in self.by_kind.items():
            same = [other for other, theirs in self.by_kind.items() if theirs == reply and other != kind]
            if same:
                raise Failure("%s and %s are the same reply" % (kind, same[0]))

    def kinds(self, out: bytes) -> List[str]:
        """The kind of each reply in OUT, the output after the first marker."""
        found, at = [], 0
        while at < len(out):
            for name, reply in self.by_kind.items():
                if out.startswith(reply, at):
                    found.append(name)
                    at += len(reply)
                    break
            else:
                found.append("something else: %r" % out[at:at + 40])
                break
        return found

    def dialogue(self, path: str, lines: List[bytes]) -> List[str]:
        """The kind of reply each of LINES gets, sent in one session."""
        out = run(path, b"".join(line + b"\n" for line in lines))[0]
        if not out.startswith(self.prompt):
            raise Failure("the output does not start with the prompt marker")
        return self.kinds(out[len(self.prompt):])


def shell_session(report: Report, part: str, path: str, text: str) -> None:
    """Each command after "$ " is run by sh with the program as dovrel on
    the PATH; its output, escapes removed, must be the lines after it. A
    command goes on past a line that ends with a pipe."""
    commands = re.split(r"^\$ ", text, flags=re.M)[1:]
    report.check(part, bool(commands), "no command")
    with tempfile.TemporaryDirectory() as folder:
        os.symlink(os.path.abspath(path), os.path.join(folder, "dovrel"))
        env = dict(os.environ, PATH=folder + os.pathsep + os.environ.get("PATH", ""))
        for session in commands:
            m = re.fullmatch(r"((?:.*\|\n)*.*)\n((?:.*\n)*)", session)
            if not m:
                report.check(part, False, "a command without LF: " + session)
                continue
            command, shown = m.groups()
            done = subprocess.run(["sh", "-c", command], capture_output=True, env=env,
                                  timeout=DEADLINE, check=False)
            got = ESCAPE.sub(b"", done.stdout).decode("utf-8", "replace")
            report.check(part, done.returncode == 0 and got == shown,
                         "%s exited %d and printed:\n%s" % (command, done.returncode, got))


# --- roff ---

ROFF_ESCAPES = {"e": "\\", " ": " ", "&": "", "-": "-"}


def roff_text(line: str) -> str:
    """A roff line with its escapes read."""
    if not set(re.findall(r"\\(.)", line)) <= set(ROFF_ESCAPES):
        raise Failure("the man page has an escape that these checks cannot read: " + line)
    return re.sub(r"\\(.)", lambda m: ROFF_ESCAPES[m.group(1)], line)


def roff_words(line: str) -> List[str]:
    """The words of a roff line; an escaped blank stays inside its word."""
    return [roff_text(word) for word in re.findall(r"(?:\\.|\S)+", line)]


def man_page() -> Path:
    """The man page's source."""
    return ROOT / "cmd" / "dovrel" / "dovrel.1.in"
