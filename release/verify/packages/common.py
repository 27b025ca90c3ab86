"""What the package tests share: the release folder under test, the release
binaries unpacked from its archives (the reference every package is held
against), one whole dialogue and what the release binary answers to it,
random request lines and the checks of a package's protocol data against
the binary, and helpers to run commands and read the README's examples."""
import functools
import os
import random
import re
import struct
import shutil
import subprocess
import sys
import tempfile
import unittest
from pathlib import Path

HERE = Path(__file__).resolve().parent
ROOT = HERE.parent.parent.parent
sys.path.insert(0, str(ROOT / "release"))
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
    sys.exit("packages: no platform of release/platforms runs natively here")

BINARIES = {a: release.unpack(DIST, a, WORK / "archives") / "dovrel" for a in ARCHIVES}


def binary(platform):
    """The release binary of PLATFORM's archive, universal for macOS."""
    return BINARIES[platform.archive]


def own_program(platform):
    """The bytes of PLATFORM's own program: the archive's binary, or the
    slice for its architecture of a universal binary, read from the fat
    header (Mach-O's fat_arch entries, big-endian)."""
    data = binary(platform).read_bytes()
    magic, count = struct.unpack_from(">II", data, 0)
    if magic != 0xCAFEBABE:
        return data
    cputypes = {"x86_64": 0x01000007, "arm64": 0x0100000C}
    for i in range(count):
        cputype, _, offset, size, _ = struct.unpack_from(">iiIII", data, 8 + 20 * i)
        if cputype == cputypes[platform.machine]:
            return data[offset:offset + size]
    raise AssertionError("%s has no %s slice" % (binary(platform), platform.machine))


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


# Pieces of request lines, drawn as tests/random_test.cc draws them: the
# commands and near misses, the category key whole and broken, white space
# and look-alikes that trimming keeps, line ends, NUL, invalid and cut UTF-8,
# letters that match ASCII ones only in Unicode's case folding, and text.
PIECES = [p.encode() for p in [
    "/load ", "/load", "/save ", "/save", "/compact", "/compactx", "/clear", "/clear now",
    "/context clear", "/context  clear", "/context", "/", "/lo", "load ", "/\u017fave x",
    "category=latency", "category=latenc", "category =latency", "categorylatency", "=latency",
    "\u212a", "\u0130", "\uff43ategory=latency", "hello", "why is p99 up?", "x",
    " ", "\t", "\v", "\f", "\x85", "\xa0", "\u1680", "\u2000", "\u2005", "\u200a", "\u2028",
    "\u2029", "\u202f", "\u205f", "\u3000",
    "\x1c", "\x1f", "\u180e", "\u200b", "\ufeff",
    "\r", "\n", "\n", "\r\n", "\0"]] + [
    b"\xff", b"\xc2", b"\xe2\x80", b"\xf0\x9f", b"\xf0\x9f\x98", b"\x80", b"\xc0\xa0",
    b"\xed\xa0\x80", b"\xf4\x90\x80\x80"]


def random_piece(rng):
    """A piece with each ASCII letter in either case."""
    return bytes(c ^ 0x20 if bytes([c]).isalpha() and rng.random() < 0.5 else c
                 for c in rng.choice(PIECES))


def random_lines(rng, count):
    """COUNT runs of up to eleven pieces, each run ended by LF (the pieces
    hold more LFs)."""
    return b"".join(b"".join(random_piece(rng) for _ in range(rng.randrange(12))) + b"\n"
                    for _ in range(count))


def long_line(rng, size):
    """A line of SIZE bytes without its LF: a piece, x's, and maybe a CR."""
    head = next(p for p in iter(lambda: random_piece(rng), None) if b"\n" not in p)
    tail = rng.choice([b"", b"\r"])
    return head + b"x" * (size - len(head) - len(tail)) + tail


def random_inputs(seed):
    """Whole inputs of random lines, each a name and its bytes, with lines
    at the line limit and just under it, ended by LF and at end of input."""
    rng = random.Random(seed)
    return [
        ("random lines, one of 65535 bytes, more, one of 65536 that ends the session",
         random_lines(rng, 2000) + long_line(rng, 65535) + b"\n" + random_lines(rng, 2000)
         + long_line(rng, 65536) + b"\n" + random_lines(rng, 20)),
        ("a last line of 65535 bytes without LF", random_lines(rng, 100) + long_line(rng, 65535)),
        ("a last line of 65536 bytes without LF", random_lines(rng, 100) + long_line(rng, 65536)),
    ]


def lines_of(data):
    """The lines of DATA, each without its LF; a last line without LF counts
    when it holds a byte."""
    lines = data.split(b"\n")
    return lines if lines[-1] else lines[:-1]


@functools.lru_cache(maxsize=None)
def trimmed_by_binary():
    """The characters the release binary trims, in code point order: each
    character of the Basic Multilingual Plane stands around /clear on a line
    of its own, and the reply tells if it was trimmed."""
    points = [c for c in range(0x10000) if c != 0x0A and not 0xD800 <= c <= 0xDFFF]
    out = run([binary(HOST)], input=b"".join(
        chr(c).encode() + b"/clear" + chr(c).encode() + b"\n" for c in points), check=True).stdout
    ack, cpu = reply_to(b"/clear\n").encode(), reply_to(CPU_REQUEST).encode()
    # LF ends a line, so no line holds it; the README lists it.
    trimmed, at = ["\n"], 2
    for c in points:
        if out.startswith(ack, at):
            trimmed.append(chr(c))
            at += len(ack)
        elif out.startswith(cpu, at):
            at += len(cpu)
        else:
            raise AssertionError("the binary's reply to U+%04X around /clear is neither" % c)
    return sorted(trimmed)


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

    def assertRepliesAre(self, data, prompt, replies):
        """The release binary, given DATA, writes PROMPT, then REPLIES, one
        for each line of DATA up to a None (a line that ends the session),
        and nothing more."""
        expected = prompt.encode()
        out = run([binary(HOST)], input=data).stdout
        for line, reply in zip(lines_of(data), replies):
            if reply is None:
                break
            if not out.startswith(reply.encode(), len(expected)):
                self.fail("the binary writes otherwise after the line %r" % line[:200])
            expected += reply.encode()
        self.assertTrue(out == expected, "the binary writes %d bytes more" % (len(out) - len(expected)))


class ProtocolTexts:
    """The tests of a package's protocol data, for a Case whose protocol()
    gives it as a dict under the Python package's names."""

    def test_the_texts_are_what_the_binary_writes(self):
        protocol = self.protocol()
        start = run([binary(HOST)], input=b"")
        self.assertEqual(protocol["banner"].encode(), start.stderr)
        self.assertEqual(protocol["prompt"].encode(), start.stdout)
        self.assertEqual(protocol["prompt"] + protocol["ack_reply"], "> " + reply_to(b"/Save x\n"))
        for name, answer in expected_answers().items():
            with self.subTest(name):
                self.assertEqual("".join([
                    protocol["working_line"], protocol["json_begin_line"], answer["json"], "\n",
                    protocol["json_end_line"], protocol["context_heading_line"], answer["context"],
                    "\n", protocol["prompt"]]), answer["reply"])
        for name in ("working_line", "json_begin_line", "json_end_line", "context_heading_line"):
            self.assertRegex(protocol[name], r"\A\x1b\[[0-9;]+m[^\n]+\x1b\[0m\n\Z", name)

    def test_white_space_is_what_the_binary_trims(self):
        self.assertEqual(self.protocol()["white_space"], trimmed_by_binary())


def clean_up():
    shutil.rmtree(WORK, ignore_errors=True)
