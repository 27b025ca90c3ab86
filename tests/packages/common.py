"""What the package tests share: the release folder under test, the release
binaries unpacked from its archives (the reference every package is held
against), one whole dialogue and what the release binary answers to it, and
helpers to run commands and read the README's examples."""
import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest
from pathlib import Path

HERE = Path(__file__).resolve().parent
ROOT = HERE.parent.parent
sys.path.insert(0, str(ROOT / "packaging"))
import release  # noqa: E402  (the table of platforms and the archives' checks)

GUARD = 300  # seconds; only a guard against a hang
PYTHON = os.environ.get("PYTHON", "/usr/bin/python3")  # Debian's, with venv and wheel

DIST = Path(os.environ.get("DOVREL_DIST", ROOT / "dist")).resolve()
VERSION = release.version()
PLATFORMS = release.platforms()
ARCHIVES = release.archives()
WORK = Path(tempfile.mkdtemp(prefix="dovrel-packages."))

# This machine's platform, whose binary the tests run directly.
HOST = release.this_machine()
if HOST.emulator:
    sys.exit("packages: no platform of packaging/platforms runs natively here")

BINARIES = {a: release.unpack(DIST, a, WORK / "archives") / "dovrel" for a in ARCHIVES}


def binary(platform):
    return BINARIES[platform.archive]


# One whole dialogue, and what the release binary answers to it.
DIALOGUE = b"".join(line + b"\n" for line in (
    b"", b"/compact", b"why is cpu high?", b"p99 is up on account APIs, category=latency",
    b"/Load ./ctx", b"   /clear  ")) + b"last line without LF, category=LATENCY\r"


def run(argv, **options):
    """subprocess.run with a guard against a hang; output captured."""
    options.setdefault("capture_output", True)
    options.setdefault("timeout", GUARD)
    return subprocess.run([str(a) for a in argv], **options)


REFERENCE = run([binary(HOST)], input=DIALOGUE)

# Where each answer stands, cut here independently of the packers: the text
# between the JSON's begin and end lines, and from the context block's start
# to its end.
CPU_REQUEST = b"why is cpu high?\n"
LATENCY_REQUEST = b"p99 is up, category=latency\n"


def reply_to(request):
    """What the release binary writes after the prompt marker for one line."""
    out = run([binary(HOST)], input=request, check=True).stdout
    assert out.startswith(b"> ")
    return out[2:].decode()


def parts(reply):
    begin = "--- BEGIN ATTRIBUTION JSON ---\x1b[0m\n"
    json_text = reply.split(begin, 1)[1].rsplit("\n\x1b[36m--- END ATTRIBUTION JSON ---", 1)[0]
    context = "<<<FINAL_CTX_START>>>" + reply.split("<<<FINAL_CTX_START>>>", 1)[1]
    return json_text, context[:-len("\n> ")]


def expected_answers():
    found = {}
    for name, request in (("cpu", CPU_REQUEST), ("latency", LATENCY_REQUEST)):
        reply = reply_to(request)
        json_text, context = parts(reply)
        found[name] = {"json": json_text, "context": context, "reply": reply}
    return found


def readme_block(marker, text=None):
    """The fenced block after <!-- MARKER --> in the README (or TEXT)."""
    text = text if text is not None else (ROOT / "README.md").read_text()
    match = re.search(r"<!-- %s -->\n```\w*\n(.*?)^```" % re.escape(marker), text, re.S | re.M)
    if match is None:
        raise AssertionError("the README lacks the block <!-- %s -->" % marker)
    return match.group(1)


def fenced(language, text):
    """The first ```LANGUAGE block of TEXT."""
    match = re.search(r"^```%s\n(.*?)^```" % language, text, re.S | re.M)
    if match is None:
        raise AssertionError("no %s block" % language)
    return match.group(1)


class Case(unittest.TestCase):
    maxDiff = None

    def assertDialogue(self, argv, **options):
        """argv answers the dialogue as the release binary does, on both
        streams, and exits 0."""
        done = run(argv, input=DIALOGUE, **options)
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertEqual(done.stdout, REFERENCE.stdout)
        self.assertEqual(done.stderr, REFERENCE.stderr)

    def assertSameFile(self, a, b):
        self.assertEqual(Path(a).read_bytes(), Path(b).read_bytes(), "%s differs from %s" % (b, a))


def clean_up():
    shutil.rmtree(WORK, ignore_errors=True)
