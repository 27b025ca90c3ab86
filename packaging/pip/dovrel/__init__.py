"""The dovrel binary that pip installed with this module.

dovrel is a scripted stand-in for an incident-analysis assistant console;
spawn the path that binary_path() returns.
"""

import os
import sysconfig

__all__ = ["binary_path"]


def _scripts_folders():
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


def binary_path():
    """Returns the absolute path of the dovrel binary."""
    for folder in _scripts_folders():
        path = os.path.join(folder, "dovrel")
        if os.access(path, os.X_OK):
            return path
    raise FileNotFoundError(
        "dovrel: no dovrel binary beside the module in " + os.path.dirname(__file__)
        + "; reinstall the wheel, or build from source: cmake --workflow --preset release")
