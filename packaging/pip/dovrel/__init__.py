"""The dovrel binary that pip installed with this module, and its answers.

dovrel is a scripted stand-in for an incident-analysis assistant console;
spawn the path that binary_path() returns, and compare what your driver cut
out of its replies with answers.latency and answers.cpu. tools/pack-wheels
filled in the version and the answers, cut from the binary's own output.
"""

import os
import sysconfig
from typing import Iterator, NamedTuple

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


def _scripts_folders() -> Iterator[str]:
    # The binary went into the scripts folder of the same install scheme as
    # this module (a venv, the system, --user or --prefix); find that scheme
    # by the folder this module sits in.
    here = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    bases = []
    folder = here
    for _ in range(5):
        bases.append(folder)
        folder = os.path.dirname(folder)
    for scheme in sysconfig.get_scheme_names():
        for base in bases:
            names = {"base": base, "platbase": base, "userbase": base,
                     "installed_base": base, "installed_platbase": base}
            paths = sysconfig.get_paths(scheme, vars=names)
            if here in (paths.get("purelib"), paths.get("platlib")):
                yield paths["scripts"]
    yield sysconfig.get_path("scripts")


def binary_path() -> str:
    """Returns the absolute path of the dovrel binary."""
    for folder in _scripts_folders():
        path = os.path.join(folder, "dovrel")
        if os.access(path, os.X_OK):
            return path
    raise FileNotFoundError(
        "dovrel: no dovrel binary beside the module in " + os.path.dirname(__file__)
        + "; reinstall the wheel, or build from source: cmake --workflow --preset release")
