"""The marked blocks of the project's pages, the only parts of them that
checks and the release read.

A block follows a comment on a line of its own, `<!-- checked: NAME -->` or
`<!-- example: NAME -->`, and is the fenced block right after it (its body),
or else the lines up to the next blank line (a table, a list).

    blocks(page)        {(kind, name): text} for every marked block
    block(page, name)   the text of the block checked or example NAME
    rows(text)          a table's body rows, each a list of its cells
    code(cell)          the text inside a cell's first `code span`
    code_points(text)   the code points of "U+0009 to U+000D, U+0020, ..."
"""
import re
from pathlib import Path
from typing import Dict, List, Set, Tuple, Union

MARKER = re.compile(r"^<!-- (checked|example): (.+?) -->\n", re.M)
FENCE = re.compile(r"(`{3,})[\w-]*\n(.*?)^\1\n", re.S | re.M)


class BlockError(Exception):
    pass


def blocks(page: Union[str, Path]) -> Dict[Tuple[str, str], str]:
    text = Path(page).read_text()
    found: Dict[Tuple[str, str], str] = {}
    for m in MARKER.finditer(text):
        rest = text[m.end():]
        fence = FENCE.match(rest)
        key = (m.group(1), m.group(2))
        if key in found:
            raise BlockError("%s: two blocks named %s %s" % (page, *key))
        found[key] = fence.group(2) if fence else rest.split("\n\n", 1)[0] + "\n"
    return found


def block(page: Union[str, Path], name: str, kind: str = "checked") -> str:
    try:
        return blocks(page)[(kind, name)]
    except KeyError:
        raise BlockError("%s has no block marked %s: %s" % (page, kind, name)) from None


def rows(text: str) -> List[List[str]]:
    lines = [line.strip() for line in text.splitlines() if line.startswith("|")]
    if len(lines) < 2 or not re.fullmatch(r"[|:\- ]+", lines[1]):
        raise BlockError("not a table: %r" % text[:60])
    return [[c.strip() for c in line.strip("|").split(" | ")] for line in lines[2:]]


def code(cell: str) -> str:
    m = re.search(r"`([^`]+)`", cell)
    if not m:
        raise BlockError("no code span in %r" % cell)
    return m.group(1)


def code_points(text: str) -> Set[int]:
    points: Set[int] = set()
    for first, last in re.findall(r"U\+([0-9A-F]{4,6})(?: to U\+([0-9A-F]{4,6}))?", text):
        points.update(range(int(first, 16), int(last or first, 16) + 1))
    return points
