"""Checks the man page's checked parts, the lines after a roff comment
`.\\" checked: NAME` in cmd/dovrel/dovrel.1.in:

    python3 -m tests.docs.man_page DOVREL

Its command list, category key and line limit must be the protocol page's,
its stty command the terminal recipe's, and its examples must run as shown.
"""
import re
import shlex
from typing import Dict, List

from tests.docs import common
from tests.docs.common import Report
from tools import blocks

MARK = re.compile(r'^\.\\" checked: (.+)$')
PARTS = ["command list", "category key", "line limit", "terminal recipe", "examples"]


def parts() -> Dict[str, List[str]]:
    """The man page's checked parts. After a line `.\\" checked: NAME`, the
    part is the list or display that the next line opens, through its end,
    or else that next line alone."""
    lines = common.man_page().read_text().splitlines()
    found: Dict[str, List[str]] = {}
    for i, line in enumerate(lines):
        m = MARK.match(line)
        if not m:
            continue
        if m.group(1) in found:
            raise common.Failure("the man page marks two parts %r" % m.group(1))
        rest = lines[i + 1:] or [""]
        end = {".Bl": ".El", ".Bd": ".Ed"}.get(rest[0].split(" ")[0])
        if end and end not in rest:
            raise common.Failure("the man page's part %r has no %s" % (m.group(1), end))
        found[m.group(1)] = rest[1:rest.index(end)] if end else rest[:1]
    return found


def macro_text(line: str) -> str:
    """What a one-line part says: a text line's words, or a macro line's
    arguments after the macro."""
    words = common.roff_words(line)
    return " ".join(words[1:] if line.startswith(".") else words)


def check_command_list(report: Report, lines: List[str]) -> None:
    rows = []
    for line in lines:
        m = re.fullmatch(r"\.It So Li (.+) Sc Ta (.+)", line)
        if not m:
            report.check("command list", False, "not a row .It So Li COMMAND Sc Ta HOW: " + line)
            continue
        rows.append(tuple(" ".join(common.roff_words(m.group(i))) for i in (1, 2)))
    listed = [(blocks.code(cell), how) for cell, how in
              blocks.rows(common.block("docs/protocol.md", "command list"))]
    report.check("command list", rows == listed,
                 "the rows are %s, and the protocol page's %s" % (rows, listed))


def check(report: Report, argv: List[str]) -> str:
    path = common.program(argv, "python3 -m tests.docs.man_page DOVREL")
    found = parts()
    if sorted(found) != sorted(PARTS):
        raise common.Failure("the checked parts are %s, not %s" % (sorted(found), sorted(PARTS)))
    check_command_list(report, found["command list"])
    values = common.constants()
    for name in ("category key", "line limit"):
        report.check(name, [macro_text(line) for line in found[name]] == [values.get(name)],
                     "not the protocol page's %r" % values.get(name))
    recipe = shlex.split(common.block("docs/drivers.md", "terminal recipe"))
    stty = recipe[2].split(" && ")[0] if len(recipe) > 2 else ""
    report.check("terminal recipe", [macro_text(line) for line in found["terminal recipe"]] == [stty],
                 "not the stty command of the drivers page's recipe, %r" % stty)
    requests = [line for line in found["examples"] if line.startswith((".", "'"))]
    report.check("examples", not requests, "a request in the display: %s" % requests)
    common.shell_session(report, "examples", path,
                         "".join(common.roff_text(line) + "\n" for line in found["examples"]))
    return "the checked parts of the man page match the pages and the program"


if __name__ == "__main__":
    raise SystemExit(common.main("docs_man_page", check))
