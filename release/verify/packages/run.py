"""The npm and pip packages that release/dist wrote, checked as a user gets
them, offline:

    python3 -m release.verify.packages.run [-j N] [DIST [TEST...]]

DIST defaults to dist/. The modules: what the packages hold and what the
linters say (test_contents), the npm packages installed from the release
files and from a local Verdaccio registry (test_npm) and their test kit
(test_node_kit), the wheels installed into fresh virtual environments
(test_pip) and their test kit with its pytest fixtures (test_pip_kit). A
TEST (a module, or a class or test in it, as test_pip.Installed) runs alone.

Each module runs in a process of its own, with folders of its own, at most N
at once (default 3). A module's output is shown whole when it ends. The run
ends with one line "N passed, N failed" and exits 1 on any failure.
"""
import argparse
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest
from pathlib import Path
from typing import Dict, List, NoReturn, Tuple

ROOT = Path(__file__).resolve().parent.parent.parent.parent
# Each module by its short name, the longest first (as measured alone), so
# that they end close together.
MODULES = {
    "test_npm": "npm.tests.test_npm",
    "test_pip": "python.tests.test_pip",
    "test_node_kit": "npm.tests.test_node_kit",
    "test_pip_kit": "python.tests.test_pip_kit",
    "test_pip_relay": "python.tests.test_pip_relay",
    "test_contents": "release.verify.packages.test_contents",
}
COUNT = re.compile(r"^(\d+) passed, (\d+) failed$")
NAME = "release.verify.packages.run"


def full_name(test: str) -> str:
    """TEST under its module's full name: test_pip.Installed is
    python.tests.test_pip.Installed."""
    head, dot, rest = test.partition(".")
    if head in MODULES:
        return MODULES[head] + dot + rest
    if any(test == m or test.startswith(m + ".") for m in MODULES.values()):
        return test
    sys.exit("packages: no test module %s; the modules are %s" % (head, " ".join(MODULES)))


def by_module(tests: List[str]) -> Dict[str, List[str]]:
    """TESTS under their full names, grouped by module in MODULES' order; a
    whole module is its name alone."""
    grouped: Dict[str, List[str]] = {}
    for module in MODULES.values():
        names = [n for n in map(full_name, tests) if n == module or n.startswith(module + ".")]
        if names:
            grouped[module] = [module] if module in names else names
    return grouped


def here(names: List[str]) -> Tuple[int, int]:
    """Runs the tests NAMES in this process, one after another, and returns
    how many passed and how many failed."""
    try:
        from release.verify.packages import common  # unpacks the release archives
    except Exception as error:  # noqa: BLE001  (no archives, no test: say so, and fail)
        print("packages: %s" % error)
        return 0, 1
    result = unittest.TextTestRunner(verbosity=2, stream=sys.stdout).run(
        unittest.defaultTestLoader.loadTestsFromNames(names))
    common.clean_up()
    # A failing subtest fails its test once; a module whose set-up failed
    # counts as one failure, its tests not run.
    failed = {getattr(test, "test_case", test).id()
              for test, _ in result.failures + result.errors + [(t, "") for t in result.unexpectedSuccesses]}
    ran_and_failed = len([f for f in failed if not f.startswith(("setUp", "tearDown"))])
    return result.testsRun - ran_and_failed - len(result.skipped), len(failed)


def stop(signum: int, _: object) -> NoReturn:
    raise SystemExit(128 + signum)


def side_by_side(dist: str, modules: Dict[str, List[str]], jobs: int) -> Tuple[int, int]:
    """Runs each module's tests in a process of its own, at most JOBS at
    once, shows each one's output whole as it ends, and returns how many
    tests passed and how many failed."""
    # The npm tools, installed once, before the modules that use them start.
    try:
        from release.verify.packages import common, registry
        registry.tools()
    except Exception as error:  # noqa: BLE001  (no archives, no test: say so, and fail)
        print("packages: %s" % error)
        return 0, 1
    common.clean_up()
    waiting = list(modules.items())
    running: Dict[str, Tuple["subprocess.Popen[bytes]", float, Path]] = {}
    passed = failed = 0
    logs = Path(tempfile.mkdtemp(prefix="dovrel-packages-logs."))
    try:
        while waiting or running:
            while waiting and len(running) < jobs:
                module, names = waiting.pop(0)
                log = logs / (module + ".log")
                with open(log, "wb") as out:
                    process = subprocess.Popen([sys.executable, "-m", NAME, "--here", dist, *names], cwd=ROOT,
                                               stdin=subprocess.DEVNULL, stdout=out, stderr=subprocess.STDOUT)
                running[module] = (process, time.monotonic(), log)
            time.sleep(0.2)
            for module, (process, began, log) in list(running.items()):
                if process.poll() is None:
                    continue
                del running[module]
                text = log.read_text(errors="replace")
                lines = text.splitlines()
                count = COUNT.match(lines[-1]) if lines else None
                if count:
                    passed += int(count.group(1))
                    failed += int(count.group(2))
                else:
                    failed += 1
                    text += "packages: %s ended with status %d, before its count\n" % (
                        module, process.returncode)
                short = next(k for k, v in MODULES.items() if v == module)
                print("== %s: %.0f s" % (short, time.monotonic() - began), flush=True)
                sys.stdout.write(text)
                sys.stdout.flush()
    finally:
        for process, _, _ in running.values():
            process.terminate()
        for process, _, _ in running.values():
            process.wait()
        shutil.rmtree(logs, ignore_errors=True)
    return passed, failed


def main() -> int:
    parser = argparse.ArgumentParser(prog="python3 -m " + NAME, description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("-j", "--jobs", type=int, default=3, help="modules at once (default 3)")
    parser.add_argument("--here", action="store_true", help="the TESTs in this process, one after another")
    parser.add_argument("dist", nargs="?", default=str(ROOT / "dist"),
                        help="the release folder (default dist/)")
    parser.add_argument("tests", nargs="*", metavar="TEST")
    args = parser.parse_args()
    if args.jobs < 1:
        parser.error("-j takes 1 or more")
    os.environ["DOVREL_DIST"] = str(Path(args.dist).resolve())
    start = time.monotonic()
    signal.signal(signal.SIGTERM, stop)
    tests = by_module(args.tests or list(MODULES))
    if args.here:
        passed, failed = here([name for names in tests.values() for name in names])
    else:
        passed, failed = side_by_side(args.dist, tests, args.jobs)
    print("packages: %.0f s" % (time.monotonic() - start))
    print("%d passed, %d failed" % (passed, failed))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
