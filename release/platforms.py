#!/usr/bin/env python3
"""The platforms dovrel is released for: the rows of release/platforms,
and every fact derived from a row. Nothing else reads the table or names a
platform; DOVREL_PLATFORMS names another table (a copy with a row added, to
try a new platform through the whole release).

For the shell scripts:

    release/platforms.py rows [--macos | --linux | --runs-here] FIELD...
        each row on a line of its own, its FIELDs separated by blanks
    release/platforms.py archives [--macos | --linux | --runs-here]
        each archive name once, in the table's order

A FIELD is a column of the table (target, archive, npm, wheel, runner,
uname) or a fact derived from the row (system, machine, macos_version,
elf_machine); a
field that holds blanks (uname) goes last.
"""
import os
import shlex
import sys
from dataclasses import dataclass, fields
from pathlib import Path
from typing import Callable, Dict, List, Optional

TABLE = Path(__file__).resolve().parent / "platforms"

# readelf's name for each Linux machine, as `uname -m` gives it.
ELF_MACHINES = {"x86_64": "X86-64", "aarch64": "AArch64", "riscv64": "RISC-V"}


class PlatformError(Exception):
    pass


@dataclass(frozen=True)
class Platform:
    target: str   # Zig target
    archive: str  # dovrel-VERSION-ARCHIVE.tar.gz
    npm: str      # npm os and cpu, joined by "-"
    wheel: str    # wheel platform tags, joined by "."
    runner: str   # "native", an emulator command, or "-"
    uname: str    # what `uname -sm` prints

    @property
    def system(self) -> str:
        """`uname -s`, which is also CMake's name for the system."""
        return self.uname.split()[0]

    @property
    def machine(self) -> str:
        """`uname -m`; on macOS also the Mach-O architecture's name."""
        return self.uname.split()[1]

    @property
    def macos(self) -> bool:
        return self.system == "Darwin"

    @property
    def macos_version(self) -> str:
        """The oldest macOS the program runs on, as the Zig target names it."""
        if not self.macos or "-macos." not in self.target:
            return "-"
        return self.target.split("-macos.", 1)[1]

    @property
    def elf_machine(self) -> str:
        if self.macos:
            return "-"
        if self.machine not in ELF_MACHINES:
            raise PlatformError("no ELF machine known for %s" % self.machine)
        return ELF_MACHINES[self.machine]

    @property
    def emulator(self) -> List[str]:
        """The command that runs this platform's programs here, before the
        program; empty when they run natively."""
        if self.runner == "-":
            raise PlatformError("this machine cannot run %s programs" % self.target)
        return [] if self.runner == "native" else shlex.split(self.runner)

    @property
    def runs_here(self) -> bool:
        return self.runner != "-"

    @property
    def os(self) -> str:
        return self.npm.split("-", 1)[0]

    @property
    def cpu(self) -> str:
        return self.npm.split("-", 1)[1]

    @property
    def npm_package(self) -> str:
        return "dovrel-" + self.npm

    @property
    def wheel_tags(self) -> List[str]:
        return self.wheel.split(".")


def table() -> Path:
    return Path(os.environ.get("DOVREL_PLATFORMS") or TABLE)


def platforms() -> List[Platform]:
    rows = []
    for line in table().read_text().splitlines():
        if line.strip() and not line.startswith("#"):
            columns = line.split(None, 5)
            if len(columns) != 6:
                raise PlatformError("%s: not six columns: %s" % (table(), line))
            rows.append(Platform(*columns))
    return rows


def archives(rows: Optional[List[Platform]] = None) -> List[str]:
    """The archive names, each once, in the table's order."""
    return list(dict.fromkeys(p.archive for p in (platforms() if rows is None else rows)))


def this_machine() -> Platform:
    """The platform whose programs this machine runs: natively if one fits,
    else through an emulator."""
    rows = sorted((p for p in platforms() if p.runs_here), key=lambda p: p.runner != "native")
    if not rows:
        raise PlatformError("%s has no platform this machine runs" % table())
    return rows[0]


FIELDS = [f.name for f in fields(Platform)] + ["system", "machine", "macos_version", "elf_machine"]


def field(platform: Platform, name: str) -> str:
    if name not in FIELDS:
        raise PlatformError("no field %s; the fields are %s" % (name, " ".join(FIELDS)))
    return str(getattr(platform, name))


def main(argv: List[str]) -> int:
    if not argv or argv[0] not in ("rows", "archives"):
        print(__doc__.strip(), file=sys.stderr)
        return 2
    command, words = argv[0], argv[1:]
    rows = platforms()
    filters: Dict[str, Callable[[Platform], bool]] = {
        "--macos": lambda p: p.macos, "--linux": lambda p: not p.macos,
        "--runs-here": lambda p: p.runs_here}
    while words and words[0] in filters:
        keep = filters[words.pop(0)]
        rows = [p for p in rows if keep(p)]
    if command == "archives":
        print("\n".join(archives(rows)))
    else:
        for p in rows:
            print(" ".join(field(p, name) for name in words))
    return 0


if __name__ == "__main__":
    try:
        sys.exit(main(sys.argv[1:]))
    except PlatformError as error:
        sys.exit("platforms: %s" % error)
