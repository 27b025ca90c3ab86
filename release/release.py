#!/usr/bin/env python3
"""The release's packing, for the shell scripts:

    release/release.py files        what each archive holds: each file on
                                    a line, its name, its mode in octal and
                                    as `ls -l` shows it
    release/release.py pack DIST    every package from DIST's archives: the
                                    protocol data cut once (release/cut.py),
                                    then npm/make-packages and python/make-wheels

The modules beside it: archive.py (the archives and their checks), cut.py
(the protocol data the packages carry), stage.py (writing a package's
files) and platforms.py (the table of platforms).
"""
import json
import stat
import subprocess
import sys
import tempfile
from pathlib import Path

import archive
import cut
from platforms import this_machine

# The packers, each run alone or by `release.py pack`.
PACKERS = (archive.ROOT / "npm" / "make-packages", archive.ROOT / "python" / "make-wheels")


def pack(dist: Path) -> None:
    """Every package from DIST's archives, the protocol data cut once."""
    here = this_machine()
    with tempfile.TemporaryDirectory() as work:
        binary = archive.unpack(dist, here.archive, Path(work)) / "dovrel"
        path = Path(work) / "data.json"
        path.write_text(json.dumps(cut.data(archive.command(here, binary), archive.version())))
        for packer in PACKERS:
            subprocess.run([str(packer), str(dist), "--data", str(path)], check=True)


if __name__ == "__main__":
    try:
        if sys.argv[1:] == ["files"]:
            for name, mode in sorted(archive.FILES.items()):
                print(name, "%04o" % mode, stat.filemode(stat.S_IFREG | mode))
        elif len(sys.argv) == 3 and sys.argv[1] == "pack":
            pack(Path(sys.argv[2]).resolve())
        else:
            sys.exit("usage: release.py files | release.py pack DIST")
    except (archive.ReleaseError, subprocess.CalledProcessError) as error:
        sys.exit("release: %s" % error)
