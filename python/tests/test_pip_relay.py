"""The wheel's relay helpers as a driver's tests use them, installed into a
fresh virtual environment that sees Debian's pytest: relay_path() is the
release's relay; relay_command()'s argv is taken by the relay itself, and
each value it refuses at once, naming the argument, the relay refuses too;
read_journal(); the types under mypy --strict; and pytest runs of a plain
driver (a reader written here, not Session) with the dovrel_relay fixture
against sliced, stalled and cut replies, each journal compared with what
the driver sent, a failing test's report showing the journal, and the
README's test."""
import json
import os
import re
import shutil
import subprocess

from release.verify.packages.common import (
    HOST, WORK, Case, binary, block, fenced, run, venv_with_wheel)

OWN = WORK / "test_pip_relay"  # this module's folders, apart from other modules run beside it
VENV = OWN / "venv"
BIN = VENV / "bin"
SLACK = 2.5  # how much slower than this machine a loaded CI machine may be
TRUE = shutil.which("true")
SIGNALS = ["HUP", "INT", "QUIT", "ILL", "TRAP", "ABRT", "BUS", "FPE", "KILL", "USR1", "SEGV", "USR2",
           "PIPE", "ALRM", "TERM", "SYS", "XCPU", "XFSZ"]


def setUpModule():
    OWN.mkdir()
    venv_with_wheel(VENV)


def kit(code, **options):
    """CODE run by the environment's Python; what it prints, as JSON."""
    done = run([BIN / "python", "-c", code], **options)
    if done.returncode:
        raise AssertionError("the script failed: %s" % done.stderr.decode())
    return json.loads(done.stdout)


# Options relay_command() takes, and what it makes of them: the relay's
# arguments after its path. The console is `true`, which ends at once, so
# that no fault comes (no reply is due) and the relay ends with status 0.
TAKEN = [
    ({}, []),
    ({"start": 0}, ["--start", "0"]),
    ({"start": 100000000}, ["--start", "100000000"]),
    ({"latency": 200}, ["--latency", "200"]),
    ({"latency": (200, 50)}, ["--latency", "200:50"]),
    ({"latency": (100000000, 100000000)}, ["--latency", "100000000:100000000"]),
    ({"slice": 1}, ["--slice", "1"]),
    ({"slice": (16, 5)}, ["--slice", "16:5"]),
    ({"slice": (1 << 30, 100000000)}, ["--slice", "1073741824:100000000"]),
    ({"at": 2, "then": "stall"}, ["--at", "2", "--then", "stall"]),
    ({"at": ((1 << 63) - 1, (1 << 63) - 1), "then": "close"},
     ["--at", "9223372036854775807:9223372036854775807", "--then", "close"]),
    ({"at": (2, 100), "then": "exit"}, ["--at", "2:100", "--then", "exit"]),
    ({"at": 1, "then": "exit:0"}, ["--at", "1", "--then", "exit:0"]),
    ({"at": 1, "then": "exit:255"}, ["--at", "1", "--then", "exit:255"]),
    *[({"at": 1, "then": "signal:" + prefix + name}, ["--at", "1", "--then", "signal:" + prefix + name])
      for name in SIGNALS for prefix in ("", "SIG")],
    ({"seed": 0}, ["--seed", "0"]),
    ({"seed": (1 << 64) - 1}, ["--seed", "18446744073709551615"]),
    ({"journal": "-a journal, with = and spaces.jsonl"},
     ["--journal", str(OWN / "-a journal, with = and spaces.jsonl")]),
    ({"start": 1, "latency": (2, 3), "slice": (4, 5), "at": (6, 7), "then": "stall", "seed": 8,
      "journal": str(OWN / "all.jsonl")},
     ["--start", "1", "--latency", "2:3", "--slice", "4:5", "--at", "6:7", "--then", "stall",
      "--seed", "8", "--journal", str(OWN / "all.jsonl")]),
]

# Values relay_command() refuses, the argument its error names ("alone":
# one of at and then without the other), the error, and the relay's own
# arguments for the same value where there are any, which the relay must
# refuse too, naming the option.
REFUSED = [
    ({"start": -1}, "start", "ValueError", ["--start", "-1"]),
    ({"start": 100000001}, "start", "ValueError", ["--start", "100000001"]),
    ({"start": 1.5}, "start", "TypeError", ["--start", "1.5"]),
    ({"start": True}, "start", "TypeError", None),
    ({"start": "500"}, "start", "TypeError", None),
    ({"latency": (200, -1)}, "latency", "ValueError", ["--latency", "200:-1"]),
    ({"latency": (200, 100000001)}, "latency", "ValueError", ["--latency", "200:100000001"]),
    ({"latency": (1, 2, 3)}, "latency", "TypeError", ["--latency", "1:2:3"]),
    ({"latency": (200,)}, "latency", "TypeError", None),
    ({"latency": [200, 50]}, "latency", "TypeError", None),
    ({"slice": 0}, "slice", "ValueError", ["--slice", "0"]),
    ({"slice": (1 << 30) + 1}, "slice", "ValueError", ["--slice", "1073741825"]),
    ({"slice": (16, 100000001)}, "slice", "ValueError", ["--slice", "16:100000001"]),
    ({"at": -1, "then": "stall"}, "at", "ValueError", ["--at", "-1", "--then", "stall"]),
    ({"at": 1 << 63, "then": "stall"}, "at", "ValueError",
     ["--at", "9223372036854775808", "--then", "stall"]),
    ({"at": 1}, "at alone", "ValueError", ["--at", "1"]),
    ({"then": "stall"}, "then alone", "ValueError", ["--then", "stall"]),
    ({"at": 1, "then": "exit:256"}, "then", "ValueError", ["--at", "1", "--then", "exit:256"]),
    ({"at": 1, "then": "exit:"}, "then", "ValueError", ["--at", "1", "--then", "exit:"]),
    ({"at": 1, "then": "exit:-1"}, "then", "ValueError", ["--at", "1", "--then", "exit:-1"]),
    ({"at": 1, "then": "signal:CHLD"}, "then", "ValueError", ["--at", "1", "--then", "signal:CHLD"]),
    ({"at": 1, "then": "signal:kill"}, "then", "ValueError", ["--at", "1", "--then", "signal:kill"]),
    ({"at": 1, "then": "signal:SIG"}, "then", "ValueError", ["--at", "1", "--then", "signal:SIG"]),
    ({"at": 1, "then": "signal:9"}, "then", "ValueError", ["--at", "1", "--then", "signal:9"]),
    ({"at": 1, "then": "stall:1"}, "then", "ValueError", ["--at", "1", "--then", "stall:1"]),
    ({"at": 1, "then": "crash"}, "then", "ValueError", ["--at", "1", "--then", "crash"]),
    ({"at": 1, "then": ("exit", 3)}, "then", "TypeError", None),
    ({"seed": -1}, "seed", "ValueError", ["--seed", "-1"]),
    ({"seed": 1 << 64}, "seed", "ValueError", ["--seed", "18446744073709551616"]),
    ({"journal": ""}, "journal", "ValueError", ["--journal", ""]),
    ({"journal": 3}, "journal", "TypeError", None),
    ({"binary": ""}, "binary", "ValueError", None),
    ({"binary": []}, "binary", "ValueError", None),
    ({"binary": ["cat", 1]}, "binary", "TypeError", None),
    ({"binary": b"/bin/cat"}, "binary", "TypeError", None),
]

# Each case's options given to relay_command(): its argv, or its error.
COMMANDS = """
import ast, json, sys
import dovrel

found = []
for options in ast.literal_eval(sys.stdin.read()):
    try:
        found.append(["argv", dovrel.relay_command(**options)])
    except Exception as error:
        found.append([type(error).__name__, str(error)])
print(json.dumps(found))
"""


class Command(Case):
    def commands(self, options):
        return kit(COMMANDS, input=repr(options).encode(), cwd=OWN)

    def test_relay_path_is_the_release_s_relay_beside_dovrel(self):
        path = kit("import json, dovrel; print(json.dumps([dovrel.relay_path(), dovrel.binary_path()]))")
        self.assertEqual(path, [str(BIN / "dovrel-relay"), str(BIN / "dovrel")])
        self.assertSameFile(binary(HOST).parent / "dovrel-relay", path[0])

    def test_the_relay_takes_each_argv_that_relay_command_makes(self):
        found = self.commands([dict(o, binary=TRUE) for o, _ in TAKEN])
        relay = str(BIN / "dovrel-relay")
        for (options, expected), (what, argv) in zip(TAKEN, found):
            with self.subTest(options):
                self.assertEqual([what, argv], ["argv", [relay, *expected, "--", TRUE]])
                done = run(argv, stdin=subprocess.DEVNULL, timeout=30 * SLACK)
                self.assertEqual([done.returncode, done.stderr, done.stdout], [0, b"", b""])

    def test_bad_values_are_refused_at_once_naming_them_as_the_relay_refuses_them(self):
        found = self.commands([o for o, _, _, _ in REFUSED])
        for (options, name, error, raw), (what, message) in zip(REFUSED, found):
            with self.subTest(options):
                self.assertEqual(what, error, message)
                name, alone, _ = name.partition(" alone")
                if alone:
                    self.assertEqual(message, "dovrel: at and then come together, not %s=%r alone"
                                     % (name, options[name]))
                else:
                    self.assertTrue(message.startswith("dovrel: %s must be " % name), message)
                    self.assertTrue(message.endswith(", not %r" % (options[name],)), message)
                if raw is not None:
                    done = run([BIN / "dovrel-relay", *raw, "--", TRUE], stdin=subprocess.DEVNULL)
                    self.assertEqual(done.returncode, 2, done.stderr)
                    self.assertRegex(done.stderr.decode(), r"\Adovrel-relay: --%s\b" % name)

    def test_paths_are_made_absolute_and_a_command_keeps_its_arguments(self):
        relay = str(BIN / "dovrel-relay")
        found = self.commands([{"journal": "j.jsonl", "binary": "./console"}, {"binary": "dovrel"},
                               {"binary": ["sh", "-c", "exec cat"]}])
        self.assertEqual(found, [
            ["argv", [relay, "--journal", str(OWN / "j.jsonl"), "--", str(OWN / "console")]],
            ["argv", [relay, "--", "dovrel"]], ["argv", [relay, "--", "sh", "-c", "exec cat"]]])


# A journal as the relay writes it, with a record still being written at
# its end, and journals that hold a line that is no record.
JOURNALS = r"""
import json, sys
import dovrel

folder = sys.argv[1]
found = []
for name, text in [("good", '{"n": 1, "line": "a", "ms": 1.5}\n{"n": 0, "kind": "prompt", "bytes": 2, '
                            '"ms": 2.0}\n{"end": "input", "status": 0, "ms": 3.25}\n{"n": 2, "li'),
                   ("bad", '{"n": 1, "line": "a", "ms": 1.5}\nnot json\n'),
                   ("other", '{"n": 1, "line": "a", "ms": 1.5}\n[1, 2]\n'),
                   ("empty", '')]:
    path = "%s/%s.jsonl" % (folder, name)
    with open(path, "w") as file:
        file.write(text)
    try:
        found.append(dovrel.read_journal(path))
    except ValueError as error:
        found.append(str(error))
try:
    dovrel.read_journal(folder + "/none.jsonl")
except FileNotFoundError as error:
    found.append(type(error).__name__)
print(json.dumps(found))
"""


class Journal(Case):
    def test_read_journal_leaves_out_an_unfinished_record_and_names_a_bad_line(self):
        found = json.loads(run([BIN / "python", "-c", JOURNALS, OWN], check=True).stdout)
        self.assertEqual(found, [
            [{"n": 1, "line": "a", "ms": 1.5}, {"n": 0, "kind": "prompt", "bytes": 2, "ms": 2.0},
             {"end": "input", "status": 0, "ms": 3.25}],
            "dovrel: line 2 of the journal %s/bad.jsonl is no record: b'not json'" % OWN,
            "dovrel: line 2 of the journal %s/other.jsonl is no record: b'[1, 2]'" % OWN,
            [], "FileNotFoundError"])


# A driver's use of the helpers, which mypy --strict passes, and misuses,
# each on its own line, which it must reject.
CONSUMER = """
import base64
from typing import List, cast

import dovrel
from dovrel.pytest_plugin import Relay, RelayFactory

argv: List[str] = dovrel.relay_command(latency=(200, 50), slice=16, at=(2, 100), then="exit:3", seed=1,
                                       journal="j.jsonl", binary=["sh", "-c", "exec dovrel"])
records: List[dovrel.Record] = dovrel.read_journal("j.jsonl")
got = [cast(dovrel.LineRecord, r) for r in records if "line" in r or "line_base64" in r]
lines = [base64.b64decode(r["line_base64"]) if "line_base64" in r else r["line"].encode() for r in got]


def relayed(dovrel_relay: RelayFactory) -> List[str]:
    relay: Relay = dovrel_relay(latency=200)
    end: dovrel.EndRecord = {"end": "fault", "status": 3, "ms": 1.5}
    reply: dovrel.ReplyRecord = {"n": 1, "kind": "ack", "bytes": 5, "ms": 2.0}
    return relay.command + [str(end["status"]), reply["kind"], str(len(relay.journal()))]
"""

MISUSES = [
    'dovrel.relay_command(latency="200")',
    'dovrel.relay_command(latency=[200, 50])',
    'dovrel.relay_command(then=("exit", 3))',
    'dovrel.relay_command(200)',
    'name: int = dovrel.relay_path()',
    'reply: dovrel.ReplyRecord = {"n": 1, "kind": "other", "bytes": 5, "ms": 2.0}',
    'fault: dovrel.FaultRecord = {"n": 1, "fault": "exit", "bytes": 5}',
    'RelayFactory(Path("."), "dovrel")(journal=3)',
]


class Typed(Case):
    def mypy(self, path, text):
        mypy = shutil.which("mypy")
        self.assertIsNotNone(mypy, "no mypy (Debian: mypy)")
        path.write_text(text)
        return run([mypy, "--strict", "--python-executable", BIN / "python", "--cache-dir",
                    OWN / "mypy-cache", path])

    def test_a_driver_s_use_passes_mypy_strict_and_misuses_fail(self):
        done = self.mypy(OWN / "consumer.py", CONSUMER)
        self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
        misuses = OWN / "misuses.py"
        head = "from pathlib import Path\n\nimport dovrel\nfrom dovrel.pytest_plugin import RelayFactory\n"
        done = self.mypy(misuses, head + "\n".join(MISUSES) + "\n")
        self.assertEqual(done.returncode, 1, done.stdout + done.stderr)
        flagged = {int(n) for n in re.findall(r"(?m)^%s:(\d+): error:" % re.escape(str(misuses)),
                                              done.stdout.decode())}
        self.assertEqual(flagged, set(range(5, 5 + len(MISUSES))), done.stdout.decode())


# A plain driver, as its author would write one: it starts a command, sends
# a line, and reads until the ending of that line's kind of reply, however
# many reads it takes.
DRIVER = '''
import os
import select
import subprocess
import time

import dovrel

ACK, PROMPT = dovrel.protocol.ack_reply.encode(), dovrel.protocol.prompt.encode()
ENDINGS = {PROMPT: PROMPT, ACK: ACK}
ANALYSIS = b"<<<FINAL_CTX_END>>>\\n" + PROMPT


class Driver:
    def __init__(self, command, timeout=10):
        self.timeout = timeout
        self.reads = []  # the size of each read
        self.got = b""  # what came of the reply being read
        self.process = subprocess.Popen(command, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                        stderr=subprocess.DEVNULL)
        self.read(PROMPT)

    def __enter__(self):
        return self

    def __exit__(self, *error):
        if self.process.poll() is None:
            self.process.kill()
        self.process.wait()
        self.process.stdin.close()
        self.process.stdout.close()

    def send(self, line):
        self.process.stdin.write((line.encode() if isinstance(line, str) else line) + b"\\n")
        self.process.stdin.flush()

    def read(self, ending):
        self.got = b""
        deadline = time.monotonic() + self.timeout
        fd = self.process.stdout.fileno()
        while not self.got.endswith(ending):
            left = deadline - time.monotonic()
            if left <= 0 or not select.select([fd], [], [], left)[0]:
                raise TimeoutError("no reply within %s s, after %r" % (self.timeout, self.got))
            chunk = os.read(fd, 65536)
            if not chunk:
                raise EOFError("the console ended, after %r" % self.got)
            self.reads.append(len(chunk))
            self.got += chunk
        return self.got

    def ask(self, line):
        self.send(line)
        reply = self.read(ENDINGS.get(dovrel.reply_for(line.encode() if isinstance(line, str) else line),
                                      ANALYSIS))
        return reply.decode() if isinstance(line, str) else reply

    def close(self):
        self.process.stdin.close()
        return self.process.wait(self.timeout)
'''

# The driver against sliced, stalled and cut replies; one test fails on
# purpose, and one fails before its relay starts.
RELAY_TESTS = '''
import base64
import signal
import time

import pytest

import dovrel
from my_driver import Driver

SLACK = 2.5
LINES = ["/compact", "", "why is cpu high?", b"\\xff\\xfe p99 is up, category=latency", " /clear "]


def sent(journal):
    """The lines of the journal, as bytes."""
    return [base64.b64decode(r["line_base64"]) if "line_base64" in r else r["line"].encode()
            for r in journal if "line" in r or "line_base64" in r]


def without_ms(journal):
    return [{k: v for k, v in r.items() if k != "ms"} for r in journal]


def test_sliced_replies_a_byte_a_write(dovrel_relay):
    relay = dovrel_relay(slice=(1, 1))
    kinds = []
    with Driver(relay.command, timeout=60 * SLACK) as driver:
        for line in LINES:
            began, reads = time.monotonic(), len(driver.reads)
            reply = driver.ask(line)
            took = time.monotonic() - began
            assert reply == dovrel.reply_for(line)
            size = len(reply.encode() if isinstance(reply, str) else reply)
            # One byte a write, 1 ms apart: most come in a read of their own.
            assert took >= (size - 1) / 1000
            assert len(driver.reads) - reads >= size / 2
            kinds.append(size)
        assert driver.close() == 0
    assert max(driver.reads) < 100
    journal = relay.journal()
    assert sent(journal) == [line.encode() if isinstance(line, str) else line for line in LINES]
    assert [r["n"] for r in journal if "line" in r or "line_base64" in r] == [1, 2, 3, 4, 5]
    assert [(r["n"], r["bytes"]) for r in journal if "kind" in r] == list(enumerate([2, *kinds]))
    assert [r["kind"] for r in journal if "kind" in r] == ["prompt", "ack", "prompt", "analysis",
                                                           "analysis", "ack"]
    assert without_ms(journal[-1:]) == [{"end": "input", "status": 0}]
    assert all(a["ms"] <= b["ms"] for a, b in zip(journal, journal[1:]))


def test_a_stalled_reply_fires_the_driver_s_timeout(dovrel_relay):
    relay = dovrel_relay(at=1, then="stall")
    with Driver(relay.command, timeout=1) as driver:
        began = time.monotonic()
        with pytest.raises(TimeoutError):
            driver.ask("why is cpu high?")
        took = time.monotonic() - began
        assert 1 <= took <= 1 + 2 * SLACK
        # The relay still reads the driver's lines, and records them.
        for number in range(200):
            driver.send("line %d" % number)
        deadline = time.monotonic() + 10 * SLACK
        while len(sent(relay.journal())) < 201 and time.monotonic() < deadline:
            time.sleep(0.02)
        journal = relay.journal()
        driver.process.terminate()
        assert driver.process.wait(10 * SLACK) == -signal.SIGTERM
    assert sent(journal) == [b"why is cpu high?"] + [b"line %d" % n for n in range(200)]
    assert without_ms(journal[:3]) == [{"n": 0, "kind": "prompt", "bytes": 2},
                                       {"n": 1, "line": "why is cpu high?"},
                                       {"n": 1, "fault": "stall", "bytes": 0}]
    assert not [r for r in journal if "kind" in r and r["n"] >= 1]


def test_a_reply_cut_by_the_console_s_death(dovrel_relay):
    relay = dovrel_relay(at=(2, 100), then="exit:3")
    with Driver(relay.command, timeout=10 * SLACK) as driver:
        assert driver.ask("/compact") == dovrel.reply_for("/compact")
        with pytest.raises(EOFError):
            driver.ask("why is cpu high?")
        assert driver.got == dovrel.reply_for(b"why is cpu high?")[:100]
        assert driver.close() == 3
    assert without_ms(relay.journal()) == [
        {"n": 0, "kind": "prompt", "bytes": 2}, {"n": 1, "line": "/compact"},
        {"n": 1, "kind": "ack", "bytes": len(dovrel.protocol.ack_reply)},
        {"n": 2, "line": "why is cpu high?"}, {"n": 2, "fault": "exit", "bytes": 100},
        {"end": "fault", "status": 3}]


def test_that_fails(dovrel_relay):
    relay = dovrel_relay(latency=50)
    with Driver(relay.command) as driver:
        assert driver.ask("/compact") == "meant to fail"


def test_that_fails_before_its_relay_starts(dovrel_relay):
    dovrel_relay(slice=16)
    assert False, "meant to fail too"
'''


def pytest_run(folder, text):
    """pytest on a file that holds TEXT, beside the plain driver, in the
    environment, from FOLDER."""
    folder.mkdir(exist_ok=True)
    (folder / "test_it.py").write_text(text)
    (folder / "my_driver.py").write_text(DRIVER)
    env = dict(os.environ, PATH="%s:%s" % (BIN, os.environ["PATH"]))
    env.pop("DOVREL_BINARY", None)
    return run([BIN / "python", "-m", "pytest", "-p", "no:cacheprovider", "-q", "-W", "error",
                "--basetemp", folder / "tmp", "test_it.py"], cwd=folder, env=env)


class Fixture(Case):
    def test_a_driver_against_sliced_stalled_and_cut_replies_and_a_failing_test_s_journal(self):
        done = pytest_run(OWN / "relay-tests", RELAY_TESTS)
        out = done.stdout.decode()
        self.assertEqual(done.returncode, 1, out + done.stderr.decode())
        self.assertRegex(out, r"(?m)^2 failed, 3 passed in ")
        self.assertRegex(out, r"(?m)^FAILED test_it.py::test_that_fails - AssertionError: assert ")
        self.assertEqual(out.count("dovrel relay journal"), 2, out)
        # The failure's report shows the relay's command and its journal as
        # the relay wrote it, and no passing test's does. (The reply's record
        # follows its last write, so the relay may be killed before it.)
        second = out.index("_ test_that_fails_before_its_relay_starts _")
        failure = out[out.index("_ test_that_fails _"):second]
        section = failure[failure.index("dovrel relay journal"):]
        journal = OWN / "relay-tests" / "tmp" / "test_that_fails0" / "dovrel-relay-1.jsonl"
        self.assertRegex(section, r'\ncommand %s --latency 50 --journal %s -- %s\n'
                                  r'\{"n": 0, "kind": "prompt", "bytes": 2, "ms": [0-9.]+\}\n'
                                  r'\{"n": 1, "line": "/compact", "ms": [0-9.]+\}\n'
                                  r'(\{"n": 1, "kind": "ack", "bytes": 5, "ms": [0-9.]+\}\n)?_'
                                  % tuple(re.escape(str(p)) for p in (BIN / "dovrel-relay", journal,
                                                                      BIN / "dovrel")))
        before = out[second:]
        self.assertRegex(before, r"dovrel relay journal -+\ncommand \S+ --slice 16 --journal \S+ -- \S+\n"
                                 r"\(no journal: the relay was not started\)\n")

    def test_the_readmes_tests_pass(self):
        metadata = run([BIN / "python", "-c", "import importlib.metadata as m; "
                        "print(m.metadata('dovrel')['Description'])"]).stdout.decode()
        package = [t for t in fenced("python", metadata) if "dovrel_relay" in t]
        self.assertEqual(len(package), 1)
        for name, text, count in [("README.md", block("pytest with the relay"), 3),
                                  ("the package's README", package[0], 1)]:
            with self.subTest(name):
                done = pytest_run(OWN / "readme-tests", text)
                self.assertEqual(done.returncode, 0, done.stdout.decode() + done.stderr.decode())
                self.assertRegex(done.stdout.decode(), r"(?m)^%d passed in " % count)
