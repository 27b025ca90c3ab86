"""The wheel's relay helpers as a driver's tests use them, installed into a
fresh virtual environment that sees Debian's pytest: relay_path() is the
release's relay; relay_command() on the kits' shared table of relay cases
(kits/relay-cases.json), each good value's argv, which the relay takes, and
each bad one's error and message; read_journal() on the table's records and
lines that are none; the record types against the installed relay's
description of its records, and under mypy --strict; and pytest runs of a
plain driver (a reader written here, not Session) with the dovrel_relay
fixture: against sliced, stalled and cut replies, each journal compared
with what the driver sent, a failing test's report showing the journal; the
handle's pids and status; relays a test left running, ended after it and
said so, and no process that only seems theirs; a report that tells a relay
that refused to start from one never started; and the README's test."""
import json
import os
import re
import shutil
import signal
import subprocess
import time

from kits.common import (
    HERE, HOST, WORK, Case, binary, block, fenced, run, venv_with_wheel)

OWN = WORK / "test_pip_relay"  # this module's folders, apart from other modules run beside it
VENV = OWN / "venv"
BIN = VENV / "bin"
SLACK = 2.5  # how much slower than this machine a loaded CI machine may be
BOUND = 60 * SLACK  # seconds a pytest run of a few tests may take

CASES = json.loads((HERE / "relay-cases.json").read_text())
WORDS = {"{pair}": "a tuple", "{list}": "a list", "{work}": str(OWN)}
ERRORS = {"type": "TypeError", "range": "ValueError"}


def setUpModule():
    OWN.mkdir()
    venv_with_wheel(VENV)
    # The relay's rule of --then, from its description: the faults it lists
    # are the relay's to change.
    WORDS["{then}"] = kit("import json, dovrel._data as d; "
                          "print(json.dumps([o['rule'] for o in d._DATA['relay']['options'] "
                          "if o['name'] == 'then'][0]))")


def kit(code, *args, **options):
    """CODE run by the environment's Python with ARGS; what it prints, as JSON."""
    done = run([BIN / "python", "-c", code, *args], **options)
    if done.returncode:
        raise AssertionError("the script failed: %s" % done.stderr.decode())
    return json.loads(done.stdout)


def filled(text, **more):
    for name, value in dict(WORDS, **{"{%s}" % k: v for k, v in more.items()}).items():
        text = text.replace(name, value)
    return text


def ours(rows):
    """The rows of the shared table that are for this kit."""
    return [row for row in rows if "python" in row.get("kits", ["python"])]


# Each row's options given to relay_command(), in the table's forms, from
# the folder the table calls {work}: its argv, or its error.
COMMANDS = """
import json, pathlib, sys
import dovrel

def value(v):
    if isinstance(v, str):
        return v.replace("{work}", sys.argv[2])
    if isinstance(v, list):
        return [value(i) for i in v]
    if isinstance(v, dict):
        (form, x), = v.items()
        return {"pair": lambda: tuple(value(x)), "list": lambda: value(x), "whole": lambda: int(x),
                "number": lambda: float(x), "path": lambda: pathlib.Path(value(x)),
                "bytes": lambda: x.encode()}[form]()
    return v

found = []
for row in json.loads(sys.argv[1]):
    try:
        found.append(["argv", dovrel.relay_command(**{k: value(v) for k, v in row["options"].items()})])
    except Exception as error:
        found.append([type(error).__name__, str(error)])
print(json.dumps(found))
"""


class Command(Case):
    def commands(self, rows):
        return kit(COMMANDS, json.dumps(rows), str(OWN), cwd=OWN)

    def test_relay_path_is_the_release_s_relay_beside_dovrel(self):
        path = kit("import json, dovrel; print(json.dumps([dovrel.relay_path(), dovrel.binary_path()]))")
        self.assertEqual(path, [str(BIN / "dovrel-relay"), str(BIN / "dovrel")])
        self.assertSameFile(binary(HOST).parent / "dovrel-relay", path[0])

    def test_the_shared_table_s_argv_and_the_relay_takes_each(self):
        rows = ours(CASES["taken"])
        for row, found in zip(rows, self.commands(rows)):
            with self.subTest(row["options"]):
                argv = [filled(a, relay=str(BIN / "dovrel-relay")) for a in row["argv"]]
                self.assertEqual(found, ["argv", argv])
                # The relay parses its options before --help, which ends it.
                options = argv[:argv.index("--")] if "--" in argv else argv
                done = run([*options, "--help"], stdin=subprocess.DEVNULL)
                self.assertEqual(done.returncode, 0, done.stderr)

    def test_the_shared_table_s_bad_values_are_refused_at_once_naming_them(self):
        rows = ours(CASES["refused"])
        for row, found in zip(rows, self.commands(rows)):
            with self.subTest(row["options"]):
                self.assertEqual(found, [ERRORS[row["type"]], filled(row["message"])])


# Each line of the shared table as a journal of its own: its records, or
# its error; then a record being written at the end of a journal, which
# is left out, a journal that is not there, and a path of the wrong type.
JOURNALS = r"""
import json, sys
import dovrel

folder = sys.argv[1]
found = []
for number, row in enumerate(json.loads(sys.argv[2])):
    path = "%s/journal-%d.jsonl" % (folder, number)
    with open(path, "w") as file:
        file.write(row["line"] + "\n")
    try:
        found.append(dovrel.read_journal(path))
    except Exception as error:
        found.append([type(error).__name__, str(error)])
with open(folder + "/unfinished.jsonl", "w") as file:
    file.write('{"n": 1, "line": "a", "ms": 1.5}\n{"end": "input", "status": 0, "ms": 3.25}\n{"n": 2, "li')
found.append(dovrel.read_journal(folder + "/unfinished.jsonl"))
for path in [folder + "/none.jsonl", 3, ""]:
    try:
        dovrel.read_journal(path)
    except Exception as error:
        found.append([type(error).__name__, str(error)])
print(json.dumps(found))
"""


class Journal(Case):
    def test_read_journal_takes_the_shared_table_s_records_and_names_a_line_that_is_none(self):
        (OWN / "journals").mkdir()
        rows = CASES["records"]
        found = kit(JOURNALS, str(OWN / "journals"), json.dumps(rows))
        for number, (row, got) in enumerate(zip(rows, found)):
            with self.subTest(row["line"]):
                path = str(OWN / "journals" / ("journal-%d.jsonl" % number))
                self.assertEqual(got, ["ValueError", filled(row["message"], journal=path)] if "message" in row
                                 else [json.loads(row["line"])])
        none = OWN / "journals" / "none.jsonl"
        self.assertEqual(found[len(rows):], [
            [{"n": 1, "line": "a", "ms": 1.5}, {"end": "input", "status": 0, "ms": 3.25}],
            ["FileNotFoundError", "[Errno 2] No such file or directory: '%s'" % none],
            ["TypeError", "dovrel: journal must be a path, not 3"],
            ["ValueError", 'dovrel: journal must be a path, not ""']])


# A driver's use of the helpers, which mypy --strict passes, and misuses,
# each on its own line, which it must reject.
CONSUMER = """
import base64
from typing import List, Optional, cast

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
    start: dovrel.StartRecord = {"pid": 7, "console_pid": 8, "ms": 0.5}
    long: dovrel.LongLineRecord = {"n": 2, "long_line": 70000, "head_base64": "/w==", "tail": "y", "ms": 3.0}
    unnumbered: dovrel.UnnumberedRecord = {"n": 2, "unnumbered": "long line", "ms": 3.0}
    pids: List[Optional[int]] = [relay.pid, relay.console_pid, relay.status, start["console_pid"]]
    return relay.command + [str(end["status"]), reply["kind"], str(len(relay.journal())), str(pids),
                            str(long["long_line"]), unnumbered["unnumbered"]]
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
    'started: int = RelayFactory(Path("."), "dovrel")().pid',
    'why: dovrel.UnnumberedRecord = {"n": 1, "unnumbered": "gap", "ms": 1.0}',
]


# The record types as the installed module declares them: for each type of
# dovrel.Record, each key's type, a Literal's names listed.
TYPES = """
import json, typing
import dovrel

found = {}
for kind in typing.get_args(dovrel.Record):
    found[kind.__name__] = {key: sorted(typing.get_args(hint)) if typing.get_origin(hint) is typing.Literal
                            else hint.__name__ for key, hint in typing.get_type_hints(kind).items()}
print(json.dumps(found))
"""
# What a key of each kind of record holds, as a Python type.
HOLDS = {"number": "int", "ms": "float", "text": "str"}


def declared(records):
    """The record types that RECORDS, the relay's description of its journal
    records, make: each kind's type, named for it, with each of its keys; a
    text key K as K or K_base64."""
    types = {}
    for kind in records:
        keys = {}
        for key in kind["keys"]:
            keys[key["key"]] = sorted(key["names"]) if key["holds"] == "name" else HOLDS[key["holds"]]
            if key["holds"] == "text":
                keys[key["key"] + "_base64"] = "str"
        types["".join(part.capitalize() for part in kind["name"].split("_")) + "Record"] = keys
    return types


class Typed(Case):
    def test_the_record_types_are_the_installed_relay_s_records(self):
        # A record kind, key or name the relay adds fails here until the
        # types follow.
        data = kit("import json, dovrel._data as d; print(json.dumps(d._DATA['relay']['records']))")
        self.assertEqual(kit(TYPES), declared(data))

    def mypy(self, path, text):
        mypy = shutil.which("mypy")
        self.assertIsNotNone(mypy, "no mypy (Debian: mypy)")
        path.write_text(text)
        # Outside the tree, whose settings would find python/dovrel in place
        # of the installed module.
        return run([mypy, "--strict", "--python-executable", BIN / "python", "--cache-dir",
                    OWN / "mypy-cache", path.name], cwd=path.parent)

    def test_a_driver_s_use_passes_mypy_strict_and_misuses_fail(self):
        done = self.mypy(OWN / "consumer.py", CONSUMER)
        self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
        misuses = OWN / "misuses.py"
        head = "from pathlib import Path\n\nimport dovrel\nfrom dovrel.pytest_plugin import RelayFactory\n"
        done = self.mypy(misuses, head + "\n".join(MISUSES) + "\n")
        self.assertEqual(done.returncode, 1, done.stdout + done.stderr)
        flagged = {int(n) for n in re.findall(r"(?m)^%s:(\d+): error:" % re.escape(misuses.name),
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


def started_by(record, driver):
    """Whether RECORD is the journal's first, naming the driver's child as
    the relay and another process as its console."""
    return (sorted(record) == ["console_pid", "ms", "pid"] and record["pid"] == driver.process.pid
            and record["console_pid"] not in (0, driver.process.pid))


def test_sliced_replies_a_byte_a_write(dovrel_relay):
    relay = dovrel_relay(slice=(1, 1))
    kinds = []
    with Driver(relay.command, timeout=60 * SLACK) as driver:
        for line in LINES:
            reply = driver.ask(line)
            assert reply == dovrel.reply_for(line)
            kinds.append(len(reply.encode() if isinstance(reply, str) else reply))
        assert driver.close() == 0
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
        with pytest.raises(TimeoutError):
            driver.ask("why is cpu high?")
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
    assert started_by(journal[0], driver)
    assert without_ms(journal[1:4]) == [{"n": 0, "kind": "prompt", "bytes": 2},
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
    assert started_by(relay.journal()[0], driver)
    assert without_ms(relay.journal()[1:]) == [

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


# The handle's pids once its relay has started, and its status once it has
# ended, by a fault's exit and by a fault's signal, or as its console could
# not run; a journal in no folder.
HANDLE_TESTS = '''
import signal
import subprocess

import pytest

from my_driver import Driver


def parent_of(pid):
    return int(subprocess.run(["ps", "-o", "ppid=", "-p", str(pid)], capture_output=True).stdout)


@pytest.mark.parametrize("then, status", [("exit:3", 3), ("signal:TERM", 128 + signal.SIGTERM)])
def test_the_pids_once_it_starts_and_the_status_once_it_ends(dovrel_relay, then, status):
    relay = dovrel_relay(at=1, then=then)
    assert (relay.pid, relay.console_pid, relay.status, relay.journal()) == (None, None, None, [])
    with Driver(relay.command) as driver:
        assert relay.pid == driver.process.pid
        assert parent_of(relay.console_pid) == driver.process.pid
        assert relay.status is None
        with pytest.raises(EOFError):
            driver.ask("/compact")
        driver.close()
    assert relay.status == status
    assert relay.journal()[-1]["end"] == "fault"


def test_the_status_of_a_relay_whose_console_cannot_run(dovrel_relay, tmp_path):
    relay = dovrel_relay(binary=str(tmp_path / "none"))
    assert subprocess.run(relay.command, input=b"", capture_output=True).returncode == 127
    assert (relay.pid, relay.console_pid, relay.status) == (None, None, 127)


def test_a_journal_in_no_folder(dovrel_relay, tmp_path):
    missing = tmp_path / "none" / "j.jsonl"
    with pytest.raises(ValueError) as refused:
        dovrel_relay(journal=missing)
    assert str(refused.value) == ('dovrel: journal must be in a folder that exists, not "%s": '
                                  'there is no folder "%s"' % (missing, missing.parent))
'''

# Relays a test left running: one stalled, its driver gone, in a failing
# test, and one a passing test never closed; the relay's output goes where
# pytest's went. Then journals that name stand-ins (processes that sleep) as
# the relay X and its console Y, or 0, a process that has ended, written
# before the relay was made and after, their last write BACK seconds ago;
# which of X and Y the fixture must end, and which it must leave. Each
# guard's pids and journal go to the file DOVREL_KIT_PIDS.
GIVES_UP = '''
import subprocess, sys, time
subprocess.Popen(sys.argv[1:], stdin=subprocess.PIPE).stdin.write(b"why is cpu high?\\n")
time.sleep(0.2)
'''
GUARDS = [
    ("the console of a relay killed by SIGKILL", [], [{"pid": "0", "console_pid": "Y"}], 0, "Y", ""),
    ("both, past their end record", [], [{"pid": "X", "console_pid": "Y"}, {"end": "input", "status": 0}],
     0, "", "XY"),
    ("the console, after a fault", [],
     [{"pid": "0", "console_pid": "Y"}, {"n": 1, "fault": "stall", "bytes": 0}], 0, "", "Y"),
    ("both, started after the journal's last write", [], [{"pid": "X", "console_pid": "Y"}], 60, "", "XY"),
    ("both, the relay started again", [],
     [{"pid": "0", "console_pid": "0"}, {"end": "input", "status": 0}, {"pid": "X", "console_pid": "Y"}],
     0, "XY", ""),
    ("both, named before the relay was made", [{"pid": "X", "console_pid": "Y"}], [], 0, "", "XY"),
]
# What the fixture says of each relay it ended.
LEFT = {"relay": "dovrel: the test left relay {pid} running, so it was ended by SIGKILL; its journal {path} "
                 "has no end record",
        "both": "dovrel: the test left relay {pid} and its console {console_pid} running, so both were "
                "ended by SIGKILL; the journal {path} has no end record",
        "console": "dovrel: the test left console {console_pid} running after its relay {pid} was killed, "
                   "so it was ended by SIGKILL; the journal {path} has no end record"}
LEFT_TESTS = '''
import json
import os
import subprocess
import sys
import time

import pytest

GIVES_UP = %r
GUARDS = %r
KEPT = []  # the processes started here, so that none is waited for


def started(relay):
    deadline = time.monotonic() + 30
    while relay.pid is None and time.monotonic() < deadline:
        time.sleep(0.01)
    assert relay.pid is not None, "the relay did not start"


def test_a_stalled_relay_whose_driver_is_gone(dovrel_relay):
    relay = dovrel_relay(at=1, then="stall")
    subprocess.run([sys.executable, "-c", GIVES_UP, *relay.command], check=True)
    started(relay)
    assert False, "the driver gave up"


def test_a_relay_never_closed(dovrel_relay):
    relay = dovrel_relay(latency=1)
    KEPT.append(subprocess.Popen(relay.command, stdin=subprocess.PIPE, stdout=subprocess.PIPE))
    started(relay)


def write(path, records, pids):
    with open(path, "a") as journal:
        for record in records:
            named = {k: pids[v] if k in ("pid", "console_pid") else v for k, v in record.items()}
            journal.write(json.dumps(dict(named, ms=1.0)) + "\\n")


@pytest.mark.parametrize("name, before, after, back, ended, kept", GUARDS, ids=[g[0] for g in GUARDS])
def test_a_journal_that_names(dovrel_relay, tmp_path, name, before, after, back, ended, kept):
    gone = subprocess.Popen(["true"])
    gone.wait()
    pids = {"0": gone.pid}
    for letter in ended + kept:
        # Not on pytest's output, which this test's run reads to its end.
        KEPT.append(subprocess.Popen(["sleep", "300"], stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                     stderr=subprocess.DEVNULL))
        pids[letter] = KEPT[-1].pid
    journal = tmp_path / "journal.jsonl"
    with open(os.environ["DOVREL_KIT_PIDS"], "a") as guards:
        guards.write(json.dumps({"name": name, "pids": pids, "journal": str(journal)}) + "\\n")
    write(journal, before, pids)
    dovrel_relay(journal=journal)
    write(journal, after, pids)
    os.utime(journal, (time.time() - back,) * 2)
''' % (GIVES_UP, GUARDS)

# Failing tests whose relays refused to start, and one never started.
REPORT_TESTS = '''
import os
import subprocess


def test_journal_a_fifo_no_process_reads(dovrel_relay, tmp_path):
    os.mkfifo(tmp_path / "j")
    relay = dovrel_relay(journal=tmp_path / "j")
    assert subprocess.run(relay.command, input=b"").returncode == 2
    assert False, "refused"


def test_journal_in_a_folder_removed_since(dovrel_relay, tmp_path):
    (tmp_path / "gone").mkdir()
    relay = dovrel_relay(journal=tmp_path / "gone" / "j.jsonl")
    (tmp_path / "gone").rmdir()
    assert subprocess.run(relay.command, input=b"").returncode == 2
    assert False, "refused"


def test_journal_a_folder(dovrel_relay, tmp_path):
    (tmp_path / "j").mkdir()
    relay = dovrel_relay(journal=tmp_path / "j")
    assert subprocess.run(relay.command, input=b"").returncode == 2
    assert False, "refused"


def test_relay_never_started(dovrel_relay):
    dovrel_relay()
    assert False, "never started"
'''
# Why each says there is no journal, by errno.
REFUSED_WHY = {"test_journal_a_fifo_no_process_reads": "ENXIO",
               "test_journal_in_a_folder_removed_since": "ENOENT",
               "test_journal_a_folder": "EISDIR", "test_relay_never_started": None}


def pytest_run(folder, text, *options, timeout=None):
    """pytest on a file that holds TEXT, beside the plain driver, in the
    environment, from FOLDER, with OPTIONS (by default -W error)."""
    folder.mkdir(exist_ok=True)
    (folder / "test_it.py").write_text(text)
    (folder / "my_driver.py").write_text(DRIVER)
    env = dict(os.environ, PATH="%s:%s" % (BIN, os.environ["PATH"]), DOVREL_KIT_PIDS=str(folder / "pids"))
    env.pop("DOVREL_BINARY", None)
    return run([BIN / "python", "-m", "pytest", "-p", "no:cacheprovider", "-q", *(options or ["-W", "error"]),
                "--basetemp", folder / "tmp", "test_it.py"], cwd=folder, env=env, timeout=timeout)


def runs(pid):
    """Whether process PID runs; a zombie does not."""
    done = run(["ps", "-o", "stat=", "-p", pid])
    return done.returncode == 0 and not done.stdout.strip().startswith(b"Z")


def started(folder):
    """The pids of the relays that journals under FOLDER name in their first
    record, and their consoles'."""
    pids = []
    for journal in sorted(folder.glob("**/dovrel-relay-*.jsonl")):
        first = journal.read_bytes().partition(b"\n")[0]
        record = json.loads(first) if first else {}
        pids += [record[k] for k in ("pid", "console_pid") if k in record]
    return pids


# Hand-written recordings of replies dovrel never gives, replayed through
# the fixture: seen exactly, with the gaps as written; a line the recording
# does not have is a mismatch, which fails on purpose.
REPLAY_TESTS = '''
import time

import dovrel
from my_driver import Driver

SLACK = 2.5
PROMPT = dovrel.protocol.prompt
ODD = [
    # An attribution that does not parse, a missing context block, text
    # after the prompt marker.
    ("why is cpu high?", "--- BEGIN ATTRIBUTION JSON ---\\n{not json\\n--- END ATTRIBUTION JSON ---\\n"
     "<<<FINAL_CTX_START>>>\\nx\\n<<<FINAL_CTX_END>>>\\n" + PROMPT),
    ("p99 is up", "--- BEGIN ATTRIBUTION JSON ---\\n{}\\n--- END ATTRIBUTION JSON ---\\n"
     "<<<FINAL_CTX_END>>>\\n" + PROMPT),
    ("/compact", "ok\\n" + PROMPT + "stray"),
]


def test_odd_replies_are_seen_exactly(dovrel_relay, tmp_path):
    recording = tmp_path / "odd.jsonl"
    dovrel.write_recording(recording, [(None, PROMPT), *ODD])
    relay = dovrel_relay(replay=recording)
    with Driver(relay.command, timeout=10 * SLACK) as driver:
        for line, reply in ODD:
            driver.send(line)
            assert driver.read(reply.encode()[-8:]).decode() == reply
        assert driver.close() == 0
    assert relay.status == 0
    assert [r["line"] for r in relay.journal() if "line" in r] == [line for line, _ in ODD]


def test_the_gaps_as_written(dovrel_relay, tmp_path):
    recording = tmp_path / "gaps.jsonl"
    dovrel.write_recording(recording, [(None, [(300, PROMPT)]),
                                       ("why?", [(400, "thinking"), (500, "\\n" + PROMPT)])])
    relay = dovrel_relay(replay=recording)
    begun = time.monotonic()
    with Driver(relay.command, timeout=10 * SLACK) as driver:
        prompt = time.monotonic()
        driver.send("why?")
        driver.read(b"thinking")
        first = time.monotonic()
        driver.read(PROMPT.encode())
        second = time.monotonic()
        assert driver.close() == 0
    # Each piece comes its gaps after the line reached the relay, which is
    # after it was sent.
    assert 0.3 <= prompt - begun < 0.3 * SLACK + 1
    assert 0.4 <= first - prompt < 0.4 * SLACK + 1
    assert 0.9 <= second - prompt < 0.9 * SLACK + 1
    assert first < second


def test_that_mismatches(dovrel_relay, tmp_path):
    recording = tmp_path / "one.jsonl"
    dovrel.write_recording(recording, [(None, PROMPT), ("hello", "ok\\n" + PROMPT)])
    relay = dovrel_relay(replay=recording)
    with Driver(relay.command, timeout=10 * SLACK) as driver:
        driver.send("goodbye")
        driver.process.wait(10 * SLACK)
    assert relay.status == 0
'''


class Replay(Case):
    def test_hand_written_recordings_replayed_and_a_mismatch_s_report(self):
        done = pytest_run(OWN / "replay-tests", REPLAY_TESTS)
        out = done.stdout.decode()
        self.assertEqual(done.returncode, 1, out + done.stderr.decode())
        self.assertRegex(out, r"(?m)^1 failed, 2 passed in ")
        self.assertIn("assert 65 == 0", out)
        failure = out[out.index("_ test_that_mismatches _"):]
        self.assertRegex(failure, r'\{"n": 1, "mismatch": "[^\n]*", "ms": [0-9.]+\}\n'
                                  r'\{"end": "mismatch", "status": 65, "ms": [0-9.]+\}\n'
                                  r'the relay ended on a mismatch: line 1 is "goodbye"; the recording '
                                  r'has "hello"\n')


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
                                  r'\{"pid": [0-9]+, "console_pid": [0-9]+, "ms": [0-9.]+\}\n'
                                  r'\{"n": 0, "kind": "prompt", "bytes": 2, "ms": [0-9.]+\}\n'
                                  r'\{"n": 1, "line": "/compact", "ms": [0-9.]+\}\n'
                                  r'(\{"n": 1, "kind": "ack", "bytes": 5, "ms": [0-9.]+\}\n)?_'
                                  % tuple(re.escape(str(p)) for p in (BIN / "dovrel-relay", journal,
                                                                      BIN / "dovrel")))
        before = out[second:]
        self.assertRegex(before, r"dovrel relay journal -+\ncommand \S+ --slice 16 --journal \S+ -- \S+\n"
                                 r"\(no journal: the relay was not started\)\n")

    def test_the_handle_gives_the_pids_and_the_status_from_the_journal(self):
        done = pytest_run(OWN / "handle-tests", HANDLE_TESTS)
        self.assertEqual(done.returncode, 0, done.stdout.decode() + done.stderr.decode())
        self.assertRegex(done.stdout.decode(), r"(?m)^4 passed in ")

    def test_relays_a_test_left_running_are_ended_after_it_and_said_so(self):
        # With -s the relays' output is this test's pipe: pytest's run ends
        # only once none holds it.
        folder = OWN / "left-tests"
        began = time.monotonic()
        try:
            done = pytest_run(folder, LEFT_TESTS, "-s", timeout=BOUND)
        except subprocess.TimeoutExpired:
            done = None
        took = time.monotonic() - began
        relays = started(folder / "tmp")
        guards = {g["name"]: g for g in map(json.loads, (folder / "pids").read_text().splitlines())}
        try:
            self.assertIsNotNone(done, "pytest did not end within %d s" % BOUND)
            out = done.stdout.decode(errors="replace")
            self.assertEqual(done.returncode, 1, out + done.stderr.decode())
            self.assertGreater(took, 0.2)  # the driver gives up after 0.2 s
            self.assertRegex(out, r"(?m)^1 failed, 7 passed, 4 warnings in ")
            self.assertEqual([p for p in relays if runs(p)], [], "relays or consoles that outlived the test")
            self.assertEqual(len(relays), 4)
            said = []
            for name, _, _, _, ended, kept in GUARDS:
                with self.subTest(name):
                    pids = guards[name]["pids"]
                    self.assertEqual([pids[n] for n in ended if runs(pids[n])], [], "left running")
                    self.assertEqual([pids[n] for n in kept if not runs(pids[n])], [], "not the relay's")
                    if ended:
                        said.append(LEFT["console" if ended == "Y" else "both"].format(
                            pid=pids["X" if "X" in ended else "0"], console_pid=pids["Y"],
                            path=guards[name]["journal"]))
            # The failing test's report shows the journal and, after it,
            # what the teardown ended; the warnings, each relay ended.
            stalled, closed = (next((folder / "tmp").glob(name + "*")) / "dovrel-relay-1.jsonl"
                               for name in ("test_a_stalled", "test_a_relay_never"))
            failure = out[out.index("_ test_a_stalled_relay_whose_driver_is_gone _"):
                          out.index(" warnings summary ")]
            pid = started(stalled.parent)[0]
            self.assertRegex(failure, r'dovrel relay journal -+\ncommand .*\n\{"pid": %d, ' % pid)
            said.append(LEFT["relay"].format(pid=pid, path=stalled))
            self.assertRegex(failure, r"-+ dovrel relay teardown -+\n%s\n" % re.escape(said[-1]))
            pid, console = started(closed.parent)
            said.append(LEFT["both"].format(pid=pid, console_pid=console, path=closed))
            warnings = out[out.index(" warnings summary "):]
            for words in said:
                self.assertIn("RelayLeftRunningWarning: " + words, warnings)
        finally:
            for pid in relays + [p for g in guards.values() for p in g["pids"].values()]:
                if runs(pid):
                    os.kill(pid, signal.SIGKILL)

    def test_a_failing_test_s_report_tells_a_relay_that_refused_to_start_from_one_never_started(self):
        try:
            done = pytest_run(OWN / "report-tests", REPORT_TESTS, timeout=BOUND)
        except subprocess.TimeoutExpired:
            self.fail("pytest did not end within %d s" % BOUND)
        out = done.stdout.decode()
        self.assertRegex(out, r"(?m)^4 failed in ")
        for name, why in REFUSED_WHY.items():
            with self.subTest(name):
                report = out[out.index("_ %s _" % name):]
                said = ("(no journal: the relay was not started)" if why is None else
                        "(no journal: the relay cannot open it (%s), so it exits with status 2 at once and "
                        "starts no console)" % why)
                self.assertRegex(report, r"\n-+ dovrel relay journal -+\ncommand .*\n%s\n[_=]"
                                 % re.escape(said))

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
