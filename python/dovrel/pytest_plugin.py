"""dovrel's pytest fixtures, which pytest loads by itself once the wheel is
installed (entry point pytest11):

    dovrel_binary   the path of the console to test: DOVREL_BINARY if set,
                    else binary_path()
    dovrel_session  a started Session on it, closed after the test; when the
                    test fails, its report shows the session's transcript
    dovrel_relay    a factory of relays in front of it: dovrel_relay(latency=200)
                    takes relay_command()'s options and returns a Relay,
                    whose command the driver starts and whose journal() reads
                    its journal, a file in the test's tmp_path; when the test
                    fails, its report shows each relay's journal

dovrel_session runs over pipes; parametrize it indirectly with a dict of
Session's options to run it otherwise:

    @pytest.mark.parametrize("dovrel_session", [{}, {"terminal": True}], indirect=True)
"""

import os
import shlex
from pathlib import Path
from typing import Any, Dict, Generator, List, NamedTuple, Optional, Sequence, Tuple, Union

import pytest

from .relay import Record, read_journal, relay_command
from .session import Session, _KIT, _default_binary, show


@pytest.fixture
def dovrel_binary() -> str:
    return _default_binary()


@pytest.fixture
def dovrel_session(request: pytest.FixtureRequest, dovrel_binary: str) -> Generator[Session, None, None]:
    options: Dict[str, Any] = getattr(request, "param", {})
    with Session(dovrel_binary, **options) as session:
        yield session


class Relay(NamedTuple):
    """A relay that dovrel_relay made: the argv to start, and its journal."""

    command: List[str]
    """The argv that starts the relay, for the driver to start in place of dovrel."""
    path: Path
    """The journal's file, in the test's tmp_path."""

    def journal(self) -> List[Record]:
        """The journal's records so far: read_journal() of path, or none
        before the relay has started."""
        return read_journal(self.path) if self.path.exists() else []


class RelayFactory:
    """dovrel_relay: called with relay_command()'s options, it returns a
    Relay in front of dovrel_binary (binary names another console), with a
    journal of its own (journal names another file)."""

    def __init__(self, folder: Path, binary: str) -> None:
        self._folder = folder
        self._binary = binary
        self.made: List[Relay] = []

    def __call__(self, *, start: Optional[int] = None,
                 latency: Union[int, Tuple[int, int], None] = None,
                 slice: Union[int, Tuple[int, int], None] = None,
                 at: Union[int, Tuple[int, int], None] = None, then: Optional[str] = None,
                 seed: Optional[int] = None, journal: Union[str, "os.PathLike[str]", None] = None,
                 binary: Union[str, "os.PathLike[str]", Sequence[str], None] = None) -> Relay:
        if journal is None:
            journal = self._folder / ("dovrel-relay-%d.jsonl" % (len(self.made) + 1))
        command = relay_command(start=start, latency=latency, slice=slice, at=at, then=then, seed=seed,
                                journal=journal, binary=self._binary if binary is None else binary)
        relay = Relay(command, Path(command[command.index("--journal") + 1]))
        self.made.append(relay)
        return relay

    def format_journals(self) -> str:
        """Each relay's command and its journal as the relay wrote it, each
        record cut to the kit's transcript_limit bytes."""
        limit = _KIT["transcript_limit"]
        parts = []
        for relay in self.made:
            parts.append("command " + shlex.join(relay.command))
            try:
                data = relay.path.read_bytes()
            except FileNotFoundError:
                parts.append("(no journal: the relay was not started)")
                continue
            except OSError as error:
                parts.append("(the journal cannot be read: %s)" % error)
                continue
            # Each record is JSON: one line, in UTF-8, with no control character.
            for line in data.split(b"\n"):
                if line:
                    parts.append(line.decode("utf-8", "backslashreplace") if len(line) <= limit
                                 else show(line, limit))
        return "\n".join(parts)


@pytest.fixture
def dovrel_relay(tmp_path: Path, dovrel_binary: str) -> RelayFactory:
    return RelayFactory(tmp_path, dovrel_binary)


def _report(item: pytest.Item, call: pytest.CallInfo[None]) -> Generator[None, Any, None]:
    # A failed phase's report shows the transcript of the test's session and
    # the journal of each of its relays.
    outcome = yield
    report: pytest.TestReport = outcome.get_result()
    fixtures = getattr(item, "funcargs", {})
    session = fixtures.get("dovrel_session")
    if report.failed and isinstance(session, Session):
        report.sections.append(("dovrel transcript", session.format_transcript()))
    relays = fixtures.get("dovrel_relay")
    if report.failed and isinstance(relays, RelayFactory) and relays.made:
        report.sections.append(("dovrel relay journal", relays.format_journals()))


# Not as a decorator, which is untyped where pluggy is.
pytest_runtest_makereport = pytest.hookimpl(hookwrapper=True)(_report)
