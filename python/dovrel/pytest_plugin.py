"""dovrel's pytest fixtures, which pytest loads by itself once the wheel is
installed (entry point pytest11):

    dovrel_binary   the path of the console to test: DOVREL_BINARY if set,
                    else binary_path()
    dovrel_session  a started Session on it, closed after the test; when the
                    test fails, its report shows the session's transcript

dovrel_session runs over pipes; parametrize it indirectly with a dict of
Session's options to run it otherwise:

    @pytest.mark.parametrize("dovrel_session", [{}, {"terminal": True}], indirect=True)
"""

from typing import Any, Dict, Generator

import pytest

from .session import Session, _default_binary


@pytest.fixture
def dovrel_binary() -> str:
    return _default_binary()


@pytest.fixture
def dovrel_session(request: pytest.FixtureRequest, dovrel_binary: str) -> Generator[Session, None, None]:
    options: Dict[str, Any] = getattr(request, "param", {})
    with Session(dovrel_binary, **options) as session:
        yield session


def _report(item: pytest.Item, call: pytest.CallInfo[None]) -> Generator[None, Any, None]:
    # A failed phase's report shows the transcript of the test's session.
    outcome = yield
    report: pytest.TestReport = outcome.get_result()
    session = getattr(item, "funcargs", {}).get("dovrel_session")
    if report.failed and isinstance(session, Session):
        report.sections.append(("dovrel transcript", session.format_transcript()))


# Not as a decorator, which is untyped where pluggy is.
pytest_runtest_makereport = pytest.hookimpl(hookwrapper=True)(_report)
