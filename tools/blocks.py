"""The marked blocks of the project's pages, the only parts of them that
checks and the release read.

A block follows a comment on a line of its own, `<!-- checked: NAME -->` or
`<!-- example: NAME -->`, and is the fenced block right after it (its body),
or else the lines up to the next blank line (a table, a list).

    blocks(page)        {(kind, name): text} for every marked block
    block(page, name)   the text of the block checked or example NAME
    pages()             the project's pages: README.md and docs/*.md
    find(pages, name)   the text of the block NAME of the one page of PAGES
                        that has it
    prose(page)         the page's text outside blocks, tables, comments and
                        headings
    rows(text)          a table's body rows, each a list of its cells
    code(cell)          the text inside a cell's first `code span`
    code_points(text)   the code points of "U+0009 to U+000D, U+0020, ..."
"""
import re
from pathlib import Path
from typing import Dict, List, Sequence, Set, Tuple, Union

ROOT = Path(__file__).resolve().parent.parent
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
    return find([page], name, kind)


def pages() -> List[Path]:
    return [ROOT / "README.md", *sorted((ROOT / "docs").glob("*.md"))]


def find(pages: Sequence[Union[str, Path]], name: str, kind: str = "checked") -> str:
    found = [text for page in pages for key, text in blocks(page).items() if key == (kind, name)]
    if len(found) != 1:
        raise BlockError("%s: %d blocks marked %s: %s"
                         % (", ".join(map(str, pages)), len(found), kind, name))
    return found[0]


def prose(page: Union[str, Path]) -> str:
    """The text of PAGE without its marked blocks, fenced blocks, tables,
    HTML comments and headings."""
    text = Path(page).read_text()
    # A marked block that is no fenced block runs to the next blank line.
    text = re.sub(MARKER.pattern + r"(?!`{3})(?:.+\n)*", "", text, flags=re.M)
    text = re.sub(r"^(`{3,}).*?^\1\n", "", text, flags=re.S | re.M)
    text = re.sub(r"<!--.*?-->", "", text, flags=re.S)
    return "\n".join(line for line in text.splitlines()
                     if not line.lstrip().startswith("|") and not line.startswith("#"))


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
