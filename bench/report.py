"""Writes the benchmark's tables into docs/performance.md, and checks the
figures that other files quote against them.

    python3 -m bench.report REPEAT_OUTPUT [ROOT]
    python3 -m bench.report --check [ROOT]

The first form reads what bench/repeat printed and replaces everything
between the markers in docs/performance.md: for each program measured, its
table of median ratios as bench/repeat gave it, and the values behind them,
lowest to highest across the runs.

The second form runs no benchmark. It checks that every row of each block
marked `<!-- checked: performance figures -->`, or with a name that ends so,
such as `relay performance figures`, in README.md, CONTRIBUTING.md
and docs/*.md agrees, in each column it has, with the row of the same figure
in the first program's tables, and that every number in the comments of
release/debian/lintian-overrides appears in docs/performance.md.
"""
import argparse
import os
import re
import sys
from pathlib import Path
from typing import Dict, List, Tuple

from tools import blocks

BEGIN = "<!-- bench/report: begin (bench/report writes what follows) -->"
END = "<!-- bench/report: end -->"
RUN = re.compile(r"^run (\d+) of (\d+): (.+)$")
SUMMARY_HEAD = "| figure | method | median ratio |"

Table = List[Dict[str, str]]


def cells(line: str) -> List[str]:
    return [c.strip() for c in line.strip().strip("|").split("|")]


def tables(lines: List[str]) -> List[Table]:
    """Every Markdown table in lines, a dict for each row keyed by the header."""
    found: List[Table] = []
    i = 0
    while i < len(lines):
        if lines[i].startswith("|") and i + 1 < len(lines) and \
                lines[i + 1].startswith("|---"):
            head = cells(lines[i])
            rows: Table = []
            i += 2
            while i < len(lines) and lines[i].startswith("|"):
                rows.append(dict(zip(head, cells(lines[i]))))
                i += 1
            found.append(rows)
        else:
            i += 1
    return found


class Program:
    """What the runs of one command printed, and its summary table."""

    def __init__(self, command: str) -> None:
        self.command = command
        self.machine = ""
        self.runs: List[List[Table]] = []  # each run's tables
        self.summary: List[str] = []


def parse(text: str) -> Tuple[int, List[Program]]:
    programs: Dict[str, Program] = {}
    order: List[Program] = []
    times = 0
    lines = text.splitlines()
    i = 0
    while i < len(lines):
        m = RUN.match(lines[i])
        if m:
            times = int(m.group(2))
            command = m.group(3)
            if command not in programs:
                programs[command] = Program(command)
                order.append(programs[command])
            run = programs[command]
            i += 1
            start = i
            while i < len(lines) and not RUN.match(lines[i]) and \
                    not lines[i].startswith(SUMMARY_HEAD):
                if lines[i].startswith("machine: "):
                    run.machine = lines[i][len("machine: "):]
                i += 1
            run.runs.append(tables(lines[start:i]))
            continue
        if lines[i].startswith(SUMMARY_HEAD):
            # The summaries follow the runs, one for each command, in their order.
            table = []
            while i < len(lines) and lines[i].startswith("|"):
                table.append(lines[i])
                i += 1
            done = [p for p in order if p.summary]
            if len(done) == len(order):
                sys.exit("report: more summaries than programs")
            order[len(done)].summary = table
            continue
        i += 1
    if not order or any(not p.summary or len(p.runs) != times
                        for p in order):
        sys.exit("report: not the whole output of bench/repeat")
    return times, order


def value_range(values: List[str]) -> str:
    """The lowest to the highest of values such as "328.7 (80000 to
    640000)": a number, then words that are the same in every run."""
    split = [re.match(r"([0-9.]+)(.*)", v) for v in values]
    if not all(split) or len({m.group(2) for m in split if m}) != 1:
        return " to ".join(sorted(set(values)))
    numbers = sorted((float(m.group(1)), m.group(1)) for m in split if m)
    rest = split[0].group(2) if split[0] else ""
    low, high = numbers[0][1], numbers[-1][1]
    return (low if low == high else low + " to " + high) + rest


def program_of(command: str) -> str:
    m = re.search(r"--program (\S+)$", command)
    return m.group(1) if m else "the default build"


def generated(times: int, programs: List[Program]) -> List[str]:
    command = programs[0].command
    if len(programs) > 1:
        command = re.sub(r" --program \S+$", "", command)
        command = "bench/repeat " + " ".join(
            "--program " + program_of(p.command) for p in programs) + \
            " " + command
        how = ", one run of each program in turn"
    else:
        command = "bench/repeat " + command
        how = ""
    out = ["From %d whole runs of `%s`%s. The machine: %s." %
           (times, command, how, programs[0].machine), ""]
    for p in programs:
        if len(programs) > 1:
            out += ["### `%s`" % program_of(p.command), ""]
        out += p.summary
        out += ["", "The values behind the ratios, lowest to highest:", ""]
        for k, first in enumerate(p.runs[0]):
            # Each table names its two sides in the columns after the method.
            sides = list(first[0])[2:4]
            out += ["| figure | %s | %s |" % tuple(sides), "|---|---:|---:|"]
            for row in first:
                figure = row["figure"]
                values: List[List[str]] = [[], []]
                for run in p.runs:
                    match = [r for r in run[k] if r["figure"] == figure] \
                        if k < len(run) else []
                    if not match:
                        sys.exit("report: %r missing from a run" % figure)
                    for side, kept in zip(sides, values):
                        kept.append(match[0][side])
                out.append("| %s | %s | %s |" %
                           (figure, value_range(values[0]),
                            value_range(values[1])))
            out.append("")
    return out


def between(text: str, path: str) -> Tuple[str, str, str]:
    if text.count(BEGIN) != 1 or text.count(END) != 1:
        sys.exit("report: %s needs one pair of markers:\n%s\n%s" %
                 (path, BEGIN, END))
    head, rest = text.split(BEGIN)
    body, tail = rest.split(END)
    return head, body, tail


def write(output: str, root: str) -> None:
    with open(output, encoding="utf-8") as f:
        times, programs = parse(f.read())
    path = os.path.join(root, "docs", "performance.md")
    with open(path, encoding="utf-8") as f:
        head, _, tail = between(f.read(), path)
    body = "\n".join([""] + generated(times, programs))
    with open(path, "w", encoding="utf-8") as f:
        f.write(head + BEGIN + body + END + tail)


def check(root: str) -> int:
    failures = []
    docs_path = os.path.join(root, "docs", "performance.md")
    with open(docs_path, encoding="utf-8") as f:
        docs = f.read()
    _, body, _ = between(docs, docs_path)
    # The first program's tables: those before the second's heading.
    first = re.split(r"^### ", body, flags=re.M)
    first_tables = tables(first[1 if len(first) > 1 else 0].splitlines())
    known: Dict[str, Dict[str, str]] = {}
    for table in first_tables:
        for row in table:
            known.setdefault(row["figure"], {}).update(row)
    if not known:
        failures.append("docs/performance.md: no tables between the markers")

    quoted = 0
    for page in [Path(root, "README.md"), Path(root, "CONTRIBUTING.md"),
                 *sorted(Path(root, "docs").glob("*.md"))]:
        if not page.is_file():
            continue
        quoting = [text for (kind, block), text in blocks.blocks(page).items()
                   if kind == "checked" and block.endswith("performance figures")]
        name = str(page.relative_to(root))
        for table in (t for text in quoting for t in tables(text.splitlines())):
            for row in table:
                quoted += 1
                figure = row.get("figure", "")
                if figure not in known:
                    failures.append("%s: figure %r is not in docs/performance.md"
                                    % (name, figure))
                    continue
                for column, value in row.items():
                    theirs = known[figure].get(column)
                    if theirs != value:
                        failures.append("%s: %s, %s: %s where docs/performance.md has %s"
                                        % (name, figure, column, value, theirs))
    if not quoted:
        failures.append("no page quotes a figure in a block marked performance figures")

    lintian = os.path.join(root, "release", "debian", "lintian-overrides")
    with open(lintian, encoding="utf-8") as f:
        comments = [line for line in f if line.startswith("#")]
    for number in re.findall(r"\d[\d,.]*\d", "".join(comments)):
        if number not in docs:
            failures.append("lintian-overrides: %s is not in "
                            "docs/performance.md" % number)
    for failure in failures:
        print("report: " + failure)
    return 1 if failures else 0


def main() -> int:
    parser = argparse.ArgumentParser(prog="python3 -m bench.report")
    parser.add_argument("--check", action="store_true")
    parser.add_argument("paths", nargs="*")
    args = parser.parse_args()
    here = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    if args.check:
        if len(args.paths) > 1:
            parser.error("--check takes at most ROOT")
        return check(args.paths[0] if args.paths else here)
    if len(args.paths) not in (1, 2):
        parser.error("give the output of bench/repeat")
    write(args.paths[0], args.paths[1] if len(args.paths) > 1 else here)
    return 0


if __name__ == "__main__":
    sys.exit(main())
