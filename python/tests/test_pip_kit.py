"""The wheel's test kit as a driver's tests use it, installed into a fresh
virtual environment that sees Debian's pytest: Session over pipes and on a
pseudo-terminal against the release binary, several sessions at once in
threads, and against stand-in consoles with one fault each, every fault an
error within the timeout; the pytest fixtures in runs of small test files,
a failing test showing its transcript, and DOVREL_BINARY; the man page found
through PATH; and mypy --strict on the whole package."""
import json
import os
import shutil

from common import (DIST, HOST, PYTHON, WORK, Case, binary, expected_answers, fenced, protocol_data,
                    reply_to, run)

VENV = WORK / "kit"
BIN = VENV / "bin"
# A console that answers as reply_for() says, but for the fault FAKE_FAULT
# names; it reads its lines with the same readline over pipes and a terminal.
FAKE = VENV / "fake-console"
FAKE_CONSOLE = """#!%s
import os, signal, sys, time
import dovrel

fault = os.environ.get("FAKE_FAULT", "")
os.write(2, b"Wrong banner\\n" if fault == "banner" else dovrel.protocol.banner.encode())
if fault == "silent at the start":
    time.sleep(3600)
if fault == "ends at the start":
    sys.exit(3)
os.write(1, dovrel.protocol.prompt.encode())
while True:
    try:
        line = sys.stdin.buffer.readline()
    except OSError:  # a terminal hung up
        line = b""
    if not line:
        break
    line = line.rstrip(b"\\n")
    reply = dovrel.reply_for(line)
    if fault == "a byte changed" and len(reply) > 300:
        reply = reply[:300] + bytes([reply[300] ^ 1]) + reply[301:]
    elif fault == "a command's reply" and len(reply) > 300:
        reply = dovrel.protocol.ack_reply.encode()
    elif fault == "echo":
        reply = line + b"\\n" + reply
    elif fault == "cut short, then stalls":
        os.write(1, reply[:len(reply) // 2])
        time.sleep(3600)
    elif fault == "cut short, then ends":
        os.write(1, reply[:len(reply) // 2])
        sys.exit(0)
    elif fault == "ends unanswered":
        sys.exit(0)
    elif fault == "killed":
        os.kill(os.getpid(), signal.SIGKILL)
    elif fault == "stalls":
        time.sleep(3600)
    elif fault == "more after the reply":
        reply += dovrel.protocol.prompt.encode()
    os.write(1, reply)
    if fault == "standard error after a reply":
        os.write(2, b"oops\\n")
if fault == "runs on after its input":
    time.sleep(3600)
elif fault == "a last word":
    os.write(1, b"bye\\n")
elif fault == "ends by a signal":
    os.kill(os.getpid(), signal.SIGTERM)
"""


def setUpModule():
    run([PYTHON, "-m", "venv", "--system-site-packages", VENV], check=True)
    done = run([BIN / "pip", "install", "--quiet", "--no-index", "--find-links", DIST / "wheels", "dovrel"],
               env=dict(os.environ, PIP_DISABLE_PIP_VERSION_CHECK="1"))
    if done.returncode:
        raise RuntimeError("installing the wheel failed: %s" % done.stderr.decode())
    FAKE.write_text(FAKE_CONSOLE % (BIN / "python"))
    FAKE.chmod(0o755)


def kit(code, env=None, **options):
    """CODE run by the environment's Python; what it prints, as JSON."""
    done = run([BIN / "python", "-c", code], env=dict(os.environ, **(env or {})), **options)
    if done.returncode:
        raise AssertionError("the script failed: %s" % done.stderr.decode())
    return json.loads(done.stdout)


def on_path(env=None):
    """The environment, its bin first on PATH, as an activated venv has it."""
    env = dict(os.environ, PATH="%s:%s" % (BIN, os.environ["PATH"]), **(env or {}))
    env.pop("MANPATH", None)
    return env


# Lines of each kind, and of each sort of byte a terminal would otherwise
# take for itself: the signal, end-of-input, editing and flow-control keys,
# CR, and a line just under the line limit.
LINES = [b"", b" \t", b"/compact", b"/Context Clear", b"/load ./notes.md", b"why is cpu high?",
         b"p99 is up, Category=LATENCY", b"\xff\xfe not UTF-8", b"NUL \x00 in the line",
         b"\x03\x1c\x1a\x04\x7f\x15\x17\x16\x0f\x12\x13\x11 keys", b"CR at the end\r",
         b"\xe3\x80\x80/clear\xc2\xa0",
         b"x" * (protocol_data()["protocol"]["line_limit"] - 1)]

# Each line sent as str when it is UTF-8, else as bytes; what came.
DRIVE = """
import json, sys, dovrel
lines = [bytes.fromhex(line) for line in json.load(sys.stdin)]
found = []
for terminal in (False, True):
    with dovrel.Session(terminal=terminal, timeout=30) as session:
        replies = []
        for line in lines:
            try:
                given = line.decode()
            except UnicodeDecodeError:
                given = line
            reply = session.send(given)
            replies.append([reply.kind, reply.raw.hex(), reply.attribution, reply.context])
        status = session.close()
    found.append({"replies": replies, "status": status, "again": session.close(),
                  "transcript": [[what, data.hex()] for what, data in session.transcript]})
print(json.dumps(found))
"""

# Sessions at once, each in a thread of its own, half of them on a
# terminal; each sends the lines in an order of its own.
AT_ONCE = """
import json, sys, threading, dovrel
lines = [bytes.fromhex(line) for line in json.load(sys.stdin)]
found = {}

def drive(number):
    order = lines[number % len(lines):] + lines[:number % len(lines)]
    try:
        with dovrel.Session(terminal=number % 2 == 1, timeout=60) as session:
            raws = [session.send(line).raw for line in order * 3]
            status = session.close()
        read = b"".join(data for what, data in session.transcript if what == "read")
        banner = dovrel.protocol.banner.encode() if session.terminal else b""
        found[number] = [status, read == banner + dovrel.protocol.prompt.encode() + b"".join(raws),
                         raws == [dovrel.reply_for(line) for line in order * 3]]
    except Exception as error:
        found[number] = [repr(error)]

threads = [threading.Thread(target=drive, args=(n,)) for n in range(8)]
for thread in threads:
    thread.start()
for thread in threads:
    thread.join()
print(json.dumps(found))
"""


class AgainstTheBinary(Case):
    def test_each_line_gets_the_binary_s_reply_over_pipes_and_a_terminal(self):
        found = kit(DRIVE, input=json.dumps([line.hex() for line in LINES]).encode())
        answers = expected_answers()
        ack, prompt = protocol_data()["protocol"]["ack_reply"], protocol_data()["protocol"]["prompt"]
        banner = protocol_data()["protocol"]["banner"].encode()
        for where, session in zip(("pipes", "terminal"), found):
            with self.subTest(where):
                self.assertEqual([session["status"], session["again"]], [0, 0])
                raws = []
                for line, (kind, raw, attribution, context) in zip(LINES, session["replies"]):
                    raw = bytes.fromhex(raw)
                    raws.append(raw)
                    self.assertEqual(raw, reply_to(line + b"\n").encode(), line[:40])
                    name = next((n for n, a in answers.items() if a["reply"].encode() == raw), None)
                    self.assertEqual(kind, "prompt" if raw == prompt.encode() else
                                     "ack" if raw == ack.encode() else "analysis", line[:40])
                    if name:
                        self.assertEqual(attribution, json.loads(answers[name]["json"]))
                        self.assertEqual(context, answers[name]["context"])
                    else:
                        self.assertEqual([attribution, context], [None, None])
                self.assertEqual(len(raws), len(LINES))
                # Every line sent and every byte read, in order.
                transcript = [(what, bytes.fromhex(data)) for what, data in session["transcript"]]
                self.assertEqual([d for w, d in transcript if w == "sent"], [line + b"\n" for line in LINES])
                read = b"".join(d for w, d in transcript if w == "read")
                errors = b"".join(d for w, d in transcript if w == "stderr")
                if where == "pipes":
                    self.assertEqual([read, errors], [prompt.encode() + b"".join(raws), banner])
                else:
                    self.assertEqual([read, errors], [banner + prompt.encode() + b"".join(raws), b""])
                # Each line sent once the reply to the one before was read whole.
                read_before, total = [], 0
                for what, data in transcript:
                    if what == "sent":
                        read_before.append(total)
                    elif what == "read":
                        total += len(data)
                start = len(prompt) + (len(banner) if where == "terminal" else 0)
                self.assertEqual(read_before, [start + sum(map(len, raws[:i])) for i in range(len(raws))])

    def test_sessions_at_once_in_threads(self):
        found = kit(AT_ONCE, input=json.dumps([line.hex() for line in LINES]).encode())
        self.assertEqual(found, {str(n): [0, True, True] for n in range(8)})

    def test_lines_the_session_refuses_and_the_error_s_kind(self):
        found = kit("""
import json, dovrel
out = {"assertion": issubclass(dovrel.ReplyError, AssertionError)}
with dovrel.Session() as session:
    for name, line in (("int", 1), ("bytearray", bytearray(b"/clear")), ("LF", "two\\nlines"),
                       ("too long", b"x" * dovrel.protocol.line_limit)):
        try:
            session.send(line)
            out[name] = "sent"
        except (TypeError, ValueError) as error:
            out[name] = [type(error).__name__, str(error)]
    out["still"] = session.send("/clear").kind
print(json.dumps(out))
""")
        self.assertEqual(found, {
            "assertion": True,
            "int": ["TypeError", "dovrel: send takes a line as str or bytes, not int"],
            "bytearray": ["TypeError", "dovrel: send takes a line as str or bytes, not bytearray"],
            "LF": ["ValueError", "dovrel: a line holds no LF; send one line at a time"],
            "too long": ["ValueError", "dovrel: a line of %d bytes or more ends the session unanswered"
                         % protocol_data()["protocol"]["line_limit"]],
            "still": "ack"})

    def test_dovrel_binary_names_the_console_and_binary_path_is_the_default(self):
        found = kit("import json, dovrel\n"
                    "print(json.dumps([dovrel.Session().binary, dovrel.binary_path()]))")
        self.assertEqual(found, [str(BIN / "dovrel")] * 2)
        found = kit("import json, dovrel\nprint(json.dumps(dovrel.Session().binary))",
                    env={"DOVREL_BINARY": str(FAKE)})
        self.assertEqual(found, str(FAKE))


# A fault, the lines sent, and what the session must say: over pipes and on
# a terminal (None: the same). The first is the stand-in without a fault,
# which answers as dovrel does.
FAULTS = [
    ("", ["/compact", "why is cpu high?"], r"^status 0$", None),
    ("a byte changed", ["/compact", "why is cpu high?"],
     r"^the console answered b'why is cpu high\?' with an analysis reply of (\d+) bytes, where an analysis "
     r"reply of \1 bytes was due; from byte 300 it wrote b'", None),
    ("a command's reply", ["p99 is up, category=latency"],
     r"^the console answered b'p99 is up, category=latency' with a command's reply of 5 bytes, where an "
     r"analysis reply of \d+ bytes was due; from byte 0 it wrote b'ok\\n> ' where b'\\x1b\[33mI", None),
    ("echo", ["/compact"], r"^the console answered b'/compact' with a command's reply of 14 bytes, where a "
     r"command's reply of 5 bytes was due; from byte 0 it wrote b'/compact\\nok\\n> ' where b'ok\\n> '",
     None),
    ("cut short, then stalls", ["why is cpu high?"],
     r"^after b'why is cpu high\?' the console wrote no more within 1 s, having written "
     r"b'\\x1b\[33mI understand.*, where an analysis reply of \d+ bytes was due", None),
    ("cut short, then ends", ["why is cpu high?"],
     r"^after b'why is cpu high\?' the console ended \(exit status 0\), having written b'\\x1b\[33m", None),
    ("ends unanswered", ["/compact"],
     r"^after b'/compact' the console ended \(exit status 0\), having written b'', where a command's reply "
     r"of 5 bytes was due", None),
    ("killed", ["p99 is up, category=latency"], r"^after b'p99 is up, category=latency' the console ended "
     r"\(signal 9\), having written b''", None),
    ("stalls", [""], r"^after b'' the console wrote no more within 1 s, having written b'', where the prompt "
     r"marker alone of 2 bytes was due", None),
    ("silent at the start", [], r"^the console wrote no more within 1 s before its first prompt marker, "
     r"having written b''", r"^the console wrote no more within 1 s before its first prompt marker, having "
     r"written b'All tools"),
    ("ends at the start", [], r"^the console ended \(exit status 3\) before its first prompt marker", None),
    ("banner", [], r"^the console wrote b'Wrong banner\\n' on standard error at the start, not the banner "
     r"b'All tools", r"^the console began with b'Wrong banner\\n> ', not b'All tools"),
    # On a terminal the word may come before the next reply or inside it,
    # where its "o" matches the one of "ok".
    ("standard error after a reply", ["/compact", "/clear", "/compact"], r"b'o?ops\\n", None),
    ("more after the reply", ["/compact", "/clear"],
     r"^the console wrote b'> ' (before it was sent b'/clear'|after its last reply)", None),
    ("runs on after its input", ["/compact"], r"^the console did not end within 1 s of the end of its input",
     None),
    # On a terminal nothing can be read once it is hung up: the stand-in's
    # last word fails, and it ends with status 1.
    ("a last word", ["/compact"], r"^the console wrote b'bye\\n' after its last reply", r"^status 1$"),
    ("ends by a signal", ["/compact"], r"^status -15$", None),
]

# Each fault's session, over pipes and on a terminal: its status, or the
# error it raised.
FAULTY = """
import json, os, sys, dovrel
cases = json.load(sys.stdin)
found = []
for fault, lines in cases:
    os.environ["FAKE_FAULT"] = fault
    for terminal in (False, True):
        try:
            with dovrel.Session(%r, terminal=terminal, timeout=1) as session:
                for line in lines:
                    session.send(line)
                found.append("status %%d" %% session.close())
        except dovrel.ReplyError as error:
            found.append(str(error))
print(json.dumps(found))
""" % str(FAKE)


class AgainstFaultyConsoles(Case):
    def test_each_fault_is_an_error_that_names_what_came(self):
        found = iter(kit(FAULTY, input=json.dumps([[f, lines] for f, lines, _, _ in FAULTS]).encode()))
        for fault, _, pipes, terminal in FAULTS:
            for where, pattern in (("pipes", pipes), ("terminal", terminal or pipes)):
                said = next(found)
                with self.subTest(fault or "none", where=where):
                    self.assertRegex(said, pattern)
                    # An error names the console and how it ran.
                    if not said.startswith("status"):
                        on = ", on a terminal" if where == "terminal" else ""
                        self.assertTrue(said.endswith("[%s%s]" % (FAKE, on)), said)


# Tests for pytest that use the fixtures; one fails on purpose.
FIXTURE_TESTS = '''
import json

import pytest

import dovrel


def test_the_binary_is_the_package_s(dovrel_binary):
    assert dovrel_binary == dovrel.binary_path()


@pytest.mark.parametrize("dovrel_session, terminal", [({}, False), ({"terminal": True}, True)],
                         indirect=["dovrel_session"], ids=["pipes", "terminal"])
def test_a_session(dovrel_session, terminal):
    assert dovrel_session.terminal is terminal
    assert dovrel_session.send("/compact").kind == "ack"
    reply = dovrel_session.send("p99 is up, category=latency")
    assert reply.attribution == json.loads(dovrel.answers.latency.json)


def test_that_fails(dovrel_session):
    dovrel_session.send("why is cpu high?")
    assert dovrel_session.send(" ").kind == "ack", "meant to fail"
'''


def pytest_run(folder, text, env=None):
    """pytest on a file that holds TEXT, in the environment, from FOLDER."""
    folder.mkdir(exist_ok=True)
    (folder / "test_it.py").write_text(text)
    return run([BIN / "python", "-m", "pytest", "-p", "no:cacheprovider", "-q", "test_it.py"], cwd=folder,
               env=on_path(env))


class Fixtures(Case):
    def test_a_run_of_tests_with_the_fixtures_and_a_failing_one_s_transcript(self):
        done = pytest_run(WORK / "fixtures", FIXTURE_TESTS)
        out = done.stdout.decode()
        self.assertEqual(done.returncode, 1, out + done.stderr.decode())
        self.assertRegex(out, r"(?m)^1 failed, 3 passed in ")
        self.assertRegex(out, r"(?m)^FAILED test_it.py::test_that_fails - AssertionError: meant to fail")
        # The failure's report shows the transcript, and no passing test's does.
        failure = out[out.index("_ test_that_fails _"):out.index("short test summary")]
        section = failure[failure.index("dovrel transcript"):]
        # The banner and the first prompt marker come in either order.
        self.assertRegex(section, r"(?s)\n(stderr b'All tools[^\n]*\nread   b'> '|"
                                  r"read   b'> '\nstderr b'All tools[^\n]*)\n"
                                  r"sent   b'why is cpu high\?\\n'\nread   b'\\x1b\[33mI understand.*\n"
                                  r"sent   b' \\n'\nread   b'> '\n")
        self.assertEqual(out.count("dovrel transcript"), 1, out)

    def test_the_readme_s_test_passes_and_fails_against_a_faulty_console(self):
        metadata = run([BIN / "python", "-c", "import importlib.metadata as m; "
                        "print(m.metadata('dovrel')['Description'])"]).stdout.decode()
        tests = [t for t in fenced("python", metadata) if "def test_" in t]
        self.assertEqual(len(tests), 1)
        done = pytest_run(WORK / "readme-tests", tests[0])
        self.assertEqual(done.returncode, 0, done.stdout.decode())
        self.assertRegex(done.stdout.decode(), r"(?m)^3 passed in ")
        # DOVREL_BINARY names a console whose latency reply is a command's.
        done = pytest_run(WORK / "readme-tests", tests[0],
                          {"DOVREL_BINARY": str(FAKE), "FAKE_FAULT": "a command's reply"})
        out = done.stdout.decode()
        self.assertEqual(done.returncode, 1, out)
        self.assertRegex(out, r"(?m)^2 failed, 1 passed in ")
        self.assertRegex(out, r"(?m)^E +dovrel\.session\.ReplyError: the console answered b'p99 is up, "
                              r"category=latency' with a command's reply")
        self.assertEqual(out.count("dovrel transcript"), 2, out)


class Installed(Case):
    def test_man_finds_the_page_through_path(self):
        man = shutil.which("man")
        self.assertIsNotNone(man, "no man (Debian: man-db)")
        done = run([man, "-w", "dovrel"], env=on_path())
        self.assertEqual(done.stdout.decode().strip(), str(VENV / "share" / "man" / "man1" / "dovrel.1"),
                         done.stderr)
        self.assertSameFile(binary(HOST).parent / "dovrel.1", done.stdout.decode().strip())

    def test_the_package_passes_mypy_strict(self):
        mypy = shutil.which("mypy")
        self.assertIsNotNone(mypy, "no mypy (Debian: mypy)")
        package = kit("import json, os, dovrel; print(json.dumps(os.path.dirname(dovrel.__file__)))")
        done = run([mypy, "--strict", "--python-executable", BIN / "python", "--cache-dir",
                    WORK / "mypy-cache-kit", package])
        self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
        self.assertRegex(done.stdout.decode(), r"no issues found in 3 source files")
