"""The dovrel binary that pip installed with this module, and its answers.

dovrel is a scripted stand-in for an incident-analysis assistant console;
spawn the path that binary_path() returns, and compare what your driver cut
out of its replies with answers.latency and answers.cpu. tools/pack-wheels
filled in the version and the answers, cut from the binary's own output.
"""

import base64
import csv
import hashlib
import os
import sysconfig
from typing import Iterator, NamedTuple, Optional, Tuple

__all__ = ["Answer", "Answers", "answers", "binary_path", "__version__"]

__version__: str = "@VERSION@"


class Answer(NamedTuple):
    """One canned answer, exactly as dovrel writes it."""

    json: str
    """The attribution JSON text, without the LF after it."""
    context: str
    """The context block, <<<FINAL_CTX_START>>> to <<<FINAL_CTX_END>>>, without the LF after it."""
    reply: str
    """Everything dovrel writes after a request line that gets this answer,
    through the prompt marker that ends it."""


class Answers(NamedTuple):
    """latency: for a line holding category=latency in any ASCII letter case;
    cpu: for any other line that is no command."""

    latency: Answer
    cpu: Answer


answers: Answers = Answers(
    latency=Answer(json=@LATENCY_JSON@,
                   context=@LATENCY_CONTEXT@,
                   reply=@LATENCY_REPLY@),
    cpu=Answer(json=@CPU_JSON@,
               context=@CPU_CONTEXT@,
               reply=@CPU_REPLY@),
)


def _recorded(info: str) -> Optional[Tuple[str, str, str]]:
    # The binary's row in the RECORD that the installer wrote: its path
    # relative to the site folder, and its hash's algorithm and digest.
    try:
        with open(os.path.join(info, "RECORD"), newline="") as record:
            for row in csv.reader(record):
                if len(row) == 3 and row[0].rsplit("/", 1)[-1] == "dovrel":
                    algorithm, _, digest = row[1].partition("=")
                    if algorithm in hashlib.algorithms_guaranteed:
                        return row[0], algorithm, digest
    except OSError:
        pass
    return None


def _scripts_folders(site: str) -> Iterator[str]:
    # Where each install scheme whose site folder is this one puts scripts
    # (a venv, the system, --user or --prefix).
    bases = [site]
    while len(bases) < 5:
        bases.append(os.path.dirname(bases[-1]))
    for scheme in sysconfig.get_scheme_names():
        for base in bases:
            names = {"base": base, "platbase": base, "userbase": base,
                     "installed_base": base, "installed_platbase": base}
            paths = sysconfig.get_paths(scheme, vars=names)
            if site in (paths.get("purelib"), paths.get("platlib")):
                yield paths["scripts"]


def _hash(path: str, algorithm: str) -> str:
    digest = hashlib.new(algorithm)
    with open(path, "rb") as binary:
        for block in iter(lambda: binary.read(1 << 20), b""):
            digest.update(block)
    return base64.urlsafe_b64encode(digest.digest()).rstrip(b"=").decode()


def binary_path() -> str:
    """Returns the absolute path of the dovrel binary that was installed with
    this module."""
    site = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    info = os.path.join(site, "dovrel-%s.dist-info" % __version__)
    recorded = _recorded(info)
    if recorded is None:
        raise FileNotFoundError(
            "dovrel: no dovrel binary listed in %s/RECORD; reinstall the wheel, or build from "
            "source: cmake --workflow --preset release" % info)
    where, algorithm, digest = recorded
    # RECORD's path is right for every scheme but --target, where pip puts
    # the binary in bin beside the package yet records a path two folders
    # above that (for /opt/python, /bin/dovrel). So a file counts only if it
    # has the recorded hash, which another version's dovrel has not.
    folders = list(dict.fromkeys([os.path.dirname(os.path.normpath(os.path.join(site, where))),
                                  os.path.join(site, "bin"), *_scripts_folders(site)]))
    for folder in folders:
        path = os.path.join(folder, "dovrel")
        if os.path.isfile(path) and os.access(path, os.X_OK) and _hash(path, algorithm) == digest:
            return path
    raise FileNotFoundError(
        "dovrel: no dovrel binary of this install (the one %s/RECORD lists) in %s; reinstall "
        "the wheel, or build from source: cmake --workflow --preset release"
        % (info, ", ".join(folders)))
