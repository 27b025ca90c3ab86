"""dovrel's pytest fixtures, which pytest loads by itself once the wheel is
installed (entry point pytest11):

    dovrel_binary   the path of the console to test: DOVREL_BINARY if set,
                    else binary_path()
    dovrel_session  a started Session on it, closed after the test; when the
                    test fails, its report shows the session's transcript
    dovrel_relay    a factory of relays in front of it: dovrel_relay(latency=200)
                    takes relay_command()'s options and returns a Relay,
                    whose command the driver starts, whose journal() reads
                    its journal, a file in the test's tmp_path, and whose pid,
                    console_pid and status come from that journal; when the
                    test fails, its report shows each relay's journal

After each test, passed or failed, dovrel_relay ends by SIGKILL each of its
relays that the test left running, and its console, and says so: in a
warning (RelayLeftRunningWarning) and in the failing test's report.

dovrel_session runs over pipes; parametrize it indirectly with a dict of
Session's options to run it otherwise:

    @pytest.mark.parametrize("dovrel_session", [{}, {"terminal": True}], indirect=True)
"""

import base64
import errno
import os
import shlex
import signal
import stat
import subprocess
import time
import warnings
from pathlib import Path
from typing import (Any, Dict, Generator, List, NamedTuple, Optional, Sequence, Tuple, Union,
                    cast)

import pytest

from .relay import (_ALONE, EndRecord, Record, StartRecord, _kind_of, _parse, read_journal,
                    relay_command)
from .session import Session, _KIT, _default_binary, show

_RELAY: Dict[str, Any] = _KIT["relay"]
_REPORT: Dict[str, str] = _RELAY["report"]
# How long what a test left may take to end by itself (a driver's kill
# still on its way, a relay writing its end) before it counts as left
# running, and how long one killed may take to go; how often to look.
_GRACE = 1.0
_GONE = 10.0
_POLL = 0.02
# A process counts as the one a journal names only if it started before the
# journal's last write, give or take this many seconds: a pid used again
# later is another process's. ps tells the age in whole seconds.
_SLACK = 1.0
_PROC = os.path.isfile("/proc/self/stat")


class RelayLeftRunningWarning(UserWarning):
    """A test left a relay (or its console) running, and dovrel_relay ended
    it after the test."""


@pytest.fixture
def dovrel_binary() -> str:
    return _default_binary()


@pytest.fixture
def dovrel_session(request: pytest.FixtureRequest, dovrel_binary: str) -> Generator[Session, None, None]:
    options: Dict[str, Any] = getattr(request, "param", {})
    with Session(dovrel_binary, **options) as session:
        yield session


def _own(path: Path, offset: int) -> Optional[Tuple[bytes, int]]:
    """The journal PATH's bytes and where a relay's own records begin in
    them, OFFSET; None if PATH is missing or no regular file (a FIFO, which
    reading could block on)."""
    try:
        if not stat.S_ISREG(os.stat(path).st_mode):
            return None
    except FileNotFoundError:
        return None
    data = path.read_bytes()
    return data, offset if offset <= len(data) else 0


class Relay(NamedTuple):
    """A relay that dovrel_relay made: the argv to start, and its journal.
    pid, console_pid and status come from the records written after it was
    made; a relay started again with its command is told by its latest start."""

    command: List[str]
    """The argv that starts the relay, for the driver to start in place of dovrel."""
    path: Path
    """The journal's file, in the test's tmp_path."""
    offset: int = 0
    """Where this relay's records begin in path: its size when the relay was made."""
    alone: bool = False
    """Whether it runs alone (check), which keeps no journal."""

    def journal(self) -> List[Record]:
        """The journal's records so far: read_journal() of path, or none
        before the relay has started, or if path is no regular file."""
        return read_journal(self.path) if _own(self.path, 0) is not None else []

    def _records(self) -> List[Record]:
        own = _own(self.path, self.offset)
        if own is None:
            return []
        data, offset = own
        return _parse(data[offset:], self.path, data[:offset].count(b"\n"))

    def _latest(self) -> Tuple[Optional[StartRecord], Optional[EndRecord]]:
        """The first record of the latest start, and the end record after
        it: the only record of a relay whose console could not run."""
        start: Optional[StartRecord] = None
        end: Optional[EndRecord] = None
        for record in self._records():
            kind = _kind_of(record)
            if kind == "start":
                start, end = cast(StartRecord, record), None
            elif kind == "end":
                end = cast(EndRecord, record)
        return start, end

    @property
    def pid(self) -> Optional[int]:
        """The relay's pid once it has started its console, from the
        journal's first record; else None."""
        start = self._latest()[0]
        return None if start is None else start["pid"]

    @property
    def console_pid(self) -> Optional[int]:
        """Its console's pid once it has started, from the journal's first
        record; else None."""
        start = self._latest()[0]
        return None if start is None else start["console_pid"]

    @property
    def status(self) -> Optional[int]:
        """Its exit status once it has ended, from the end record (128 and
        the number for a signal); None before, and for a relay killed by
        SIGKILL, which writes none."""
        end = self._latest()[1]
        return None if end is None else end["status"]


def _age(pid: int) -> Optional[float]:
    """How many seconds ago process PID started; None if it does not run
    (a zombie has ended) or cannot be told."""
    if pid <= 0:
        return None
    if _PROC:
        try:
            with open("/proc/%d/stat" % pid, "rb") as file:
                fields = file.read().rpartition(b")")[2].split()
            with open("/proc/uptime", "rb") as file:
                uptime = float(file.read().split()[0])
        except OSError:
            return None
        if fields[0] in (b"Z", b"X"):
            return None
        return uptime - int(fields[19]) / os.sysconf("SC_CLK_TCK")
    try:
        done = subprocess.run(["ps", "-o", "stat=", "-o", "etime=", "-p", str(pid)],
                              stdin=subprocess.DEVNULL, capture_output=True, timeout=30)
    except (OSError, subprocess.TimeoutExpired):
        return None
    words = done.stdout.decode("ascii", "replace").split()
    if done.returncode or len(words) != 2 or words[0].startswith("Z"):
        return None
    days, _, clock = words[1].rpartition("-")  # [[DD-]HH:]MM:SS
    seconds = 0
    for part in clock.split(":"):
        seconds = seconds * 60 + int(part)
    return seconds + int(days or 0) * 86400


def _left(relay: Relay) -> List[Tuple[int, Optional[int]]]:
    """The starts of RELAY with no end record: the relay's pid, and its
    console's unless a fault came, which ended it."""
    starts: List[Tuple[int, Optional[int]]] = []
    for record in relay._records():
        kind = _kind_of(record)
        if kind == "start":
            start = cast(StartRecord, record)
            starts.append((start["pid"], start["console_pid"]))
        elif starts and kind == "fault":
            starts[-1] = (starts[-1][0], None)
        elif starts and kind == "end":
            starts.pop()
    return starts


def _ours(pid: int, written: float) -> bool:
    """Whether PID runs, and started before the journal's last write, at
    WRITTEN: so that it is the process the journal names."""
    age = _age(pid)
    return age is not None and age + _SLACK >= time.time() - written


def _errno(error: OSError) -> str:
    return errno.errorcode.get(error.errno or 0, str(error.errno))


def _no_record(path: Path) -> str:
    """Why the journal PATH holds no record: the relay's own open of it,
    tried now, without leaving a file that was not there."""
    flags = os.O_WRONLY | os.O_APPEND | os.O_NONBLOCK | os.O_CLOEXEC
    made = False
    try:
        try:
            fd = os.open(path, flags)
        except FileNotFoundError:
            fd = os.open(path, flags | os.O_CREAT | os.O_EXCL, 0o666)
            made = True
    except OSError as error:
        return _REPORT["refused"].format(error=_errno(error))
    os.close(fd)
    if made:
        os.unlink(path)
        return _REPORT["not_started"]
    return _REPORT["no_record"] if stat.S_ISREG(os.stat(path).st_mode) else _REPORT["not_file"]


def _mismatches(relay: Relay) -> List[str]:
    """The line that says the relay ended on a mismatch, and what differs;
    none if it did not."""
    try:
        records = relay._records()
    except (OSError, ValueError):
        return []
    said = [r for r in records if _kind_of(r) == "mismatch"]
    ends = [cast(EndRecord, r) for r in records if _kind_of(r) == "end"]
    if not said or not ends or ends[-1]["end"] != _kind_of(said[-1]):
        return []
    text = cast(Dict[str, str], said[-1])
    kind = _kind_of(said[-1]) or ""
    mismatch = text[kind] if kind in text else show(base64.b64decode(text[kind + "_base64"]))
    return [_REPORT["mismatch"].format(mismatch=mismatch)]


class RelayFactory:
    """dovrel_relay: called with relay_command()'s options, it returns a
    Relay in front of dovrel_binary (binary names another console), with a
    journal of its own (journal names another file)."""

    def __init__(self, folder: Path, binary: str) -> None:
        self._folder = folder
        self._binary = binary
        self.made: List[Relay] = []
        self.ended: List[str] = []  # what end_left() ended, a line for each relay

    def __call__(self, *, start: Optional[int] = None,
                 latency: Union[int, Tuple[int, int], None] = None,
                 slice: Union[int, Tuple[int, int], None] = None,
                 at: Union[int, Tuple[int, int], str, None] = None, then: Optional[str] = None,
                 faults: Optional[List[Tuple[Union[int, Tuple[int, int], str], str]]] = None,
                 stderr: Union[int, Tuple[int, str], None] = None,
                 seed: Optional[int] = None, journal: Union[str, "os.PathLike[str]", None] = None,
                 record: Union[str, "os.PathLike[str]", None] = None,
                 replay: Union[str, "os.PathLike[str]", None] = None, speed: Optional[float] = None,
                 cast: Union[str, "os.PathLike[str]", None] = None,
                 check: Union[str, "os.PathLike[str]", None] = None,
                 binary: Union[str, "os.PathLike[str]", Sequence[str], None] = None) -> Relay:
        # A replay starts no console, and a check takes no journal.
        if journal is None and check is None:
            journal = self._folder / ("dovrel-relay-%d.jsonl" % (len(self.made) + 1))
        if binary is None and replay is None:
            binary = self._binary
        command = relay_command(start=start, latency=latency, slice=slice, at=at, then=then, faults=faults,
                                stderr=stderr, seed=seed, journal=journal, record=record, replay=replay,
                                speed=speed, cast=cast, check=check, binary=binary)
        path = Path(os.path.abspath(journal if journal is not None else
                                    self._folder / ("dovrel-relay-%d.jsonl" % (len(self.made) + 1))))
        own = _own(path, 0)
        relay = Relay(command, path, 0 if own is None else len(own[0]), check is not None)
        self.made.append(relay)
        return relay

    def end_left(self) -> List[str]:
        """Ends by SIGKILL each relay made that still runs with no end record
        in its journal, and its console, which a relay killed by SIGKILL
        cannot end on macOS; returns a line for each, also kept in ended."""
        found = []  # each relay's journal, its last write, and the starts left
        for relay in self.made:
            try:
                found.append((relay.path, os.stat(relay.path).st_mtime, _left(relay)))
            except (OSError, ValueError):
                continue
        pids = [p for _, _, starts in found for start in starts for p in start if p is not None]
        # A driver's kill may still be on its way.
        deadline = time.monotonic() + _GRACE
        while any(_age(p) is not None for p in pids) and time.monotonic() < deadline:
            time.sleep(_POLL)
        killed: List[int] = []
        for path, written, starts in found:
            for pid, console in starts:
                kill = [p for p in (pid, console) if p is not None and _ours(p, written)]
                if not kill:
                    continue
                for p in kill:
                    try:
                        os.kill(p, signal.SIGKILL)
                    except OSError:
                        pass
                killed += kill
                which = "both" if len(kill) == 2 else "relay" if kill[0] == pid else "console"
                self.ended.append(_RELAY["left"][which].format(pid=pid, console_pid=console, path=path))
        deadline = time.monotonic() + _GONE
        while any(_age(p) is not None for p in killed) and time.monotonic() < deadline:
            time.sleep(_POLL)
        return self.ended

    def format_journals(self) -> str:
        """Each relay's command and the records it wrote to its journal,
        each cut to the kit's transcript_limit bytes, or why there are none."""
        limit = _KIT["transcript_limit"]
        parts = []
        for relay in self.made:
            parts.append(_REPORT["command"].format(command=shlex.join(relay.command)))
            if relay.alone:
                parts.append(_REPORT["alone"].format(name=_ALONE[0]))
                continue
            try:
                own = _own(relay.path, relay.offset)
            except OSError as error:
                parts.append(_REPORT["unreadable"].format(error=_errno(error)))
                continue
            # Each record is JSON: one line, in UTF-8, with no control character.
            lines = [] if own is None else [line for line in own[0][own[1]:].split(b"\n") if line]
            parts += [line.decode("utf-8", "backslashreplace") if len(line) <= limit else show(line, limit)
                      for line in lines]
            if not lines:
                parts.append(_no_record(relay.path))
            parts += _mismatches(relay)
        return "\n".join(parts)


@pytest.fixture
def dovrel_relay(tmp_path: Path, dovrel_binary: str) -> Generator[RelayFactory, None, None]:
    relays = RelayFactory(tmp_path, dovrel_binary)
    yield relays
    ended = relays.end_left()
    if ended:
        warnings.warn(RelayLeftRunningWarning("\n".join(ended)))


def _report(item: pytest.Item, call: pytest.CallInfo[None]) -> Generator[None, Any, None]:
    # A failed phase's report shows the transcript of the test's session and
    # the journal of each of its relays; the teardown's, what dovrel_relay
    # ended, which a failing test's report shows too.
    outcome = yield
    report: pytest.TestReport = outcome.get_result()
    fixtures = getattr(item, "funcargs", {})
    session = fixtures.get("dovrel_session")
    if report.failed and isinstance(session, Session):
        report.sections.append(("dovrel transcript", session.format_transcript()))
    relays = fixtures.get("dovrel_relay")
    if report.failed and isinstance(relays, RelayFactory) and relays.made:
        report.sections.append((_REPORT["heading"], relays.format_journals()))
    if report.when == "teardown" and isinstance(relays, RelayFactory) and relays.ended:
        report.sections.append(("dovrel relay teardown", "\n".join(relays.ended)))


# Not as a decorator, which is untyped where pluggy is.
pytest_runtest_makereport = pytest.hookimpl(hookwrapper=True)(_report)
