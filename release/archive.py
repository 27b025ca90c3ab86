"""The release archives: what each holds, the version they carry, one
unpacked after its checks, the command that runs its program here, and one
architecture's program cut from a universal binary.

For the shell scripts:

    python3 -m release.archive files    what each archive holds: each file on
                                        a line, its name, its mode in octal
                                        and as `ls -l` shows it
"""
import hashlib
import os
import stat
import subprocess
import sys
import tarfile
from pathlib import Path
from typing import Any, Dict, List

from release.platforms import Platform

ROOT = Path(__file__).resolve().parent.parent
# What each archive holds in its one folder, and each file's mode.
FILES: Dict[str, int] = {"LICENSE": 0o644, "README.md": 0o644, "dovrel": 0o755, "dovrel.1": 0o644,
                         "dovrel-relay": 0o755, "dovrel-relay.1": 0o644}
# The programs among them, side by side in every package: the relay starts
# the dovrel in its own folder.
PROGRAMS = ("dovrel", "dovrel-relay")


class ReleaseError(Exception):
    pass


def version() -> str:
    return subprocess.run([str(ROOT / "tools" / "version")], check=True, capture_output=True,
                          text=True).stdout.strip()


def unpack(dist: Path, archive: str, dest: Path) -> Path:
    """Checks DIST's archive of ARCHIVE against DIST/SHA256SUMS and that it
    holds the release files alone, unpacks it into DEST and returns the
    folder the files are in."""
    dist = Path(dist)
    top = "dovrel-%s-%s" % (version(), archive)
    path = dist / (top + ".tar.gz")
    if not path.is_file():
        raise ReleaseError("no %s (release/dist writes it)" % path)
    sums = dist / "SHA256SUMS"
    if not sums.is_file():
        raise ReleaseError("no %s" % sums)
    listed = [line.split("  ", 1)[0] for line in sums.read_text().splitlines()
              if line.endswith("  " + path.name)]
    if len(listed) != 1:
        raise ReleaseError("SHA256SUMS lists %s %d times" % (path.name, len(listed)))
    if hashlib.sha256(path.read_bytes()).hexdigest() != listed[0]:
        raise ReleaseError("%s does not match SHA256SUMS" % path.name)
    with tarfile.open(path) as tar:
        names = sorted(m.name.rstrip("/") for m in tar.getmembers() if m.name.rstrip("/") != top)
        expected = sorted(top + "/" + f for f in FILES)
        if names != expected:
            raise ReleaseError("%s holds %s, not %s" % (path.name, names, expected))
        # Python 3.12 warns unless a filter is named; 3.11 before 3.11.4 has none.
        options: Dict[str, Any] = {"filter": "data"} if hasattr(tarfile, "data_filter") else {}
        tar.extractall(dest, **options)
    folder = Path(dest) / top
    for program in PROGRAMS:
        if not os.access(folder / program, os.X_OK):
            raise ReleaseError("%s: %s is not executable" % (path.name, program))
    return folder


def command(platform: Platform, binary: Path) -> List[str]:
    """The command that runs BINARY of PLATFORM here."""
    return platform.emulator + [str(binary)]


def thin(universal: Path, arch: str, out: Path) -> None:
    """Writes ARCH's program, cut from the universal binary UNIVERSAL, to
    OUT: the slice's bytes as they are, its signature with them."""
    subprocess.run([str(ROOT / "release" / "llvm"), "lipo", "-thin", arch, str(universal),
                    "-output", str(out)], check=True)


if __name__ == "__main__":
    if sys.argv[1:] != ["files"]:
        sys.exit("usage: python3 -m release.archive files")
    for name, mode in sorted(FILES.items()):
        print(name, "%04o" % mode, stat.filemode(stat.S_IFREG | mode))
