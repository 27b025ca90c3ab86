"""A dovrel session for a driver's tests: Session starts dovrel, or another
console in its place, over pipes or on a pseudo-terminal, sends one line at
a time and checks each reply against what reply_for() says dovrel writes.

It reads up to the endings of replies, never a length it expects: the prompt
marker alone after a line that is blank once trimmed, and after any other
line the first ending of a command's reply or of an analysis reply. So a
console that answers otherwise, stops in the middle of a reply, ends or
stalls raises ReplyError, naming what came, within the timeout.
"""

import json
import os
import pty
import re
import selectors
import subprocess
import sys
import time
from typing import Callable, Dict, List, NamedTuple, Optional, Sequence, Tuple, Type, Union

from . import _DATA, Attribution, binary_path, protocol, reply_for

_PROMPT = protocol.prompt.encode()
# What each kind of reply ends with, and the kind's name.
_ENDINGS = {kind: _DATA["endings"][key].encode()
            for kind, key in (("prompt", "blank"), ("ack", "command"), ("analysis", "analysis"))}
_TERMINAL: List[str] = list(_DATA["terminal"])
# select() takes terminals on every macOS release; kqueue and poll have not always.
_Selector = selectors.SelectSelector if sys.platform == "darwin" else selectors.DefaultSelector
_KINDS = {"prompt": "the prompt marker alone", "ack": "a command's reply",
          "analysis": "an analysis reply"}

Line = Union[str, bytes]
_PathLike = Union[str, "os.PathLike[str]"]


def _default_binary() -> str:
    """The console to test when none is given: the one DOVREL_BINARY names,
    else binary_path()."""
    return os.environ.get("DOVREL_BINARY") or binary_path()


class ReplyError(AssertionError):
    """The console did not write what the protocol says: a reply that differs
    from reply_for()'s, output that stops in a reply or before the first
    prompt marker, a console that ends, or no reply's ending within the
    timeout. An AssertionError, as a test that meets one has failed, not
    broken: the console under test answered wrongly. line is the line sent
    (None at the start), expected what the protocol says comes after it,
    got what came."""

    def __init__(self, message: str, line: Optional[bytes], expected: Optional[bytes],
                 got: bytes) -> None:
        super().__init__(message)
        self.line = line
        self.expected = expected
        self.got = got


class Reply(NamedTuple):
    """What the console wrote after one line, as the protocol says."""

    kind: str
    """"prompt" (a blank line's: the prompt marker alone), "ack" (a
    command's) or "analysis"."""
    raw: bytes
    """Every byte written after the line, through the prompt marker."""
    attribution: Optional[Attribution]
    """An analysis reply's attribution JSON, parsed; else None."""
    context: Optional[str]
    """An analysis reply's context block, without the LF after it; else None."""


def _show(data: bytes, limit: int = 240) -> str:
    """DATA as a bytes literal, its middle left out past LIMIT bytes."""
    if len(data) <= limit:
        return repr(data)
    return "%r ... %r (%d bytes)" % (data[:limit // 2], data[-limit // 2:], len(data))


def _kind(data: bytes) -> str:
    """What DATA looks like, by its ending."""
    for kind, ending in _ENDINGS.items():
        if data.endswith(ending) and (kind != "prompt" or data == ending):
            return _KINDS[kind]
    return "no reply's ending" if data else "nothing"


def _end(data: bytes, endings: Sequence[bytes]) -> Optional[int]:
    """Where DATA's first reply ends: after the first of ENDINGS in it."""
    found = [data.find(e) + len(e) for e in endings if e in data]
    return min(found) if found else None


def _cut(raw: bytes) -> Tuple[Attribution, str]:
    """An analysis reply's attribution, parsed, and its context block."""
    begin, end = protocol.json_begin_line.encode(), b"\n" + protocol.json_end_line.encode()
    heading = protocol.context_heading_line.encode()
    attribution: Attribution = json.loads(raw[raw.index(begin) + len(begin):raw.index(end)])
    context = raw[raw.index(heading) + len(heading):len(raw) - len(_PROMPT) - 1]
    return attribution, context.decode()


class Session:
    """A session with dovrel, started at once, for one test: send() a line
    and get its Reply; close() it, or use the session as a context manager.

    binary is the console to start: by default the one DOVREL_BINARY names,
    else binary_path(). With terminal=True it runs on a pseudo-terminal,
    through the terminal recipe (stty raw -echo -iexten) that makes the
    terminal carry every byte as pipes do; the banner then comes on the
    terminal before the first prompt marker. timeout is how many seconds the
    start, each send() and close() may take. The start waits for the banner
    and the first prompt marker and checks them.

    transcript holds, in order, each ("sent", line and its LF), and each
    ("read", bytes) from standard output or the terminal and ("stderr",
    bytes) from standard error, as they came."""

    def __init__(self, binary: Optional[_PathLike] = None, terminal: bool = False,
                 timeout: float = 5.0) -> None:
        self.binary = os.fspath(binary) if binary is not None else _default_binary()
        self.terminal = terminal
        self.timeout = timeout
        self.transcript: List[Tuple[str, bytes]] = []
        self._out = bytearray()  # read, not yet taken as a reply
        self._err = bytearray()
        self._status: Optional[int] = None
        self._failed = False  # a ReplyError was raised
        self._streams: Dict[str, int] = {}  # the streams not yet at their end
        self._master: Optional[int] = None
        self._input: Optional[int] = None
        self._deadline = 0.0
        if terminal:
            master, slave = pty.openpty()
            try:
                # A session of its own, so that no terminal's keys reach it.
                self._process = subprocess.Popen([*_TERMINAL, self.binary], stdin=slave, stdout=slave,
                                                 stderr=slave, start_new_session=True)
            except BaseException:
                os.close(master)
                raise
            finally:
                os.close(slave)
            self._master = self._input = self._streams["read"] = master
        else:
            self._process = subprocess.Popen([self.binary], stdin=subprocess.PIPE,
                                             stdout=subprocess.PIPE, stderr=subprocess.PIPE)
            assert self._process.stdin and self._process.stdout and self._process.stderr
            self._input = self._process.stdin.fileno()
            self._streams["read"] = self._process.stdout.fileno()
            self._streams["stderr"] = self._process.stderr.fileno()
        assert self._input is not None
        for fd in {self._input, *self._streams.values()}:
            os.set_blocking(fd, False)
        try:
            self._start()
        except BaseException:
            self._abandon()
            raise

    def __enter__(self) -> "Session":
        return self

    def __exit__(self, kind: Optional[Type[BaseException]], error: Optional[BaseException],
                 trace: object) -> None:
        if kind is None:
            self.close()
        else:
            self._abandon()

    def _read(self, name: str) -> bool:
        """Reads what stream NAME has; False if it has nothing yet."""
        try:
            chunk = os.read(self._streams[name], 32768)
        except BlockingIOError:
            return False
        except OSError:  # a terminal whose other side is gone
            chunk = b""
        if not chunk:
            del self._streams[name]
            return False
        self.transcript.append((name, chunk))
        (self._out if name == "read" else self._err).extend(chunk)
        return True

    def _poll(self) -> None:
        """Reads what has come, without waiting."""
        for name in list(self._streams):
            while name in self._streams and self._read(name):
                pass

    def _exchange(self, unsent: bytes, done: Callable[[], bool]) -> bool:
        """Writes UNSENT while it reads what comes, until all is written and
        DONE() holds (True), or the output ends or the time is up (False)."""
        self._deadline = time.monotonic() + self.timeout
        while unsent or not done():
            left = self._deadline - time.monotonic()
            if not self._streams or left <= 0:
                return False
            events = {fd: selectors.EVENT_READ for fd in self._streams.values()}
            if unsent and self._input is not None:
                events[self._input] = events.get(self._input, 0) | selectors.EVENT_WRITE
            with _Selector() as selector:
                for fd, mask in events.items():
                    selector.register(fd, mask)
                ready = selector.select(left)
            for key, mask in ready:
                if mask & selectors.EVENT_WRITE:
                    try:
                        unsent = unsent[os.write(key.fd, unsent):]
                    except BlockingIOError:
                        pass
                    except OSError:  # the console reads no more: it ended
                        unsent = b""
                if mask & selectors.EVENT_READ:
                    self._read(next(n for n, fd in self._streams.items() if fd == key.fd))
        return True

    def _ended(self) -> str:
        """How the console stands once its output ended or the time ran out."""
        if self._streams:
            return "wrote no more within %g s" % self.timeout
        try:
            status = self._process.wait(max(0.0, self._deadline - time.monotonic()))
        except subprocess.TimeoutExpired:
            return "ended its output but runs on"
        return "ended (%s)" % ("signal %d" % -status if status < 0 else "exit status %d" % status)

    def _fail(self, message: str, line: Optional[bytes], expected: Optional[bytes],
              got: bytes) -> ReplyError:
        self._failed = True
        return ReplyError("%s [%s%s]" % (message, self.binary, ", on a terminal" if self.terminal else ""),
                          line, expected, got)

    def _start(self) -> None:
        banner = protocol.banner.encode()
        expected = banner + _PROMPT if self.terminal else _PROMPT
        ok = self._exchange(b"", lambda: self._out.endswith(_PROMPT) and (
            self.terminal or b"\n" in self._err or "stderr" not in self._streams))
        got, err = bytes(self._out), bytes(self._err)
        if not ok and not got.endswith(_PROMPT):
            raise self._fail("the console %s before its first prompt marker, having written %s"
                             % (self._ended(), _show(got)), None, expected, got)
        if got != expected:
            raise self._fail("the console began with %s, not %s" % (_show(got), _show(expected)),
                             None, expected, got)
        if not self.terminal and err != banner:
            raise self._fail("the console wrote %s on standard error at the start, not the banner %s"
                             % (_show(err), _show(banner)), None, banner, err)
        self._out.clear()
        self._err.clear()

    def send(self, line: Line) -> Reply:
        """Sends LINE (str, as UTF-8, or bytes; without LF) and its LF, reads
        the reply up to its ending and returns it, once it is byte for byte
        what reply_for(line) says; else raises ReplyError. A line of
        protocol.line_limit bytes or more, which ends the session
        unanswered, is refused with ValueError."""
        if isinstance(line, str):
            data = line.encode("utf-8", "surrogateescape")
        elif isinstance(line, bytes):
            data = line
        else:
            raise TypeError("dovrel: send takes a line as str or bytes, not %s" % type(line).__name__)
        if b"\n" in data:
            raise ValueError("dovrel: a line holds no LF; send one line at a time")
        expected = reply_for(data)
        if expected is None:
            raise ValueError("dovrel: a line of %d bytes or more ends the session unanswered"
                             % protocol.line_limit)
        if self._status is not None:
            raise ValueError("dovrel: the session is closed")
        self._poll()
        if self._out or self._err:
            got = bytes(self._out + self._err)
            raise self._fail("the console wrote %s before it was sent %r" % (_show(got), data),
                             data, b"", got)
        kind = ("prompt" if expected == _ENDINGS["prompt"] else "ack" if expected == _ENDINGS["ack"]
                else "analysis")
        endings = [_ENDINGS["prompt"]] if kind == "prompt" else [_ENDINGS["ack"], _ENDINGS["analysis"]]
        self.transcript.append(("sent", data + b"\n"))
        ended = self._exchange(data + b"\n", lambda: _end(bytes(self._out), endings) is not None)
        end = _end(bytes(self._out), endings)
        got = bytes(self._out[:end]) if end is not None else bytes(self._out)
        del self._out[:len(got)]
        if not ended or end is None:
            raise self._fail("after %r the console %s, having written %s, where %s of %d bytes was due"
                             % (data, self._ended(), _show(got), _KINDS[kind], len(expected)),
                             data, expected, got)
        if got != expected:
            at = next((i for i, (a, b) in enumerate(zip(got, expected)) if a != b),
                      min(len(got), len(expected)))
            raise self._fail(
                "the console answered %r with %s of %d bytes, where %s of %d bytes was due; from "
                "byte %d it wrote %s where %s was due"
                % (data, _kind(got), len(got), _KINDS[kind], len(expected), at,
                   _show(got[at:at + 60]), _show(expected[at:at + 60])), data, expected, got)
        self._poll()
        if self._err:
            raise self._fail("the console wrote %s on standard error after %r"
                             % (_show(bytes(self._err)), data), data, b"", bytes(self._err))
        if kind != "analysis":
            return Reply(kind, got, None, None)
        attribution, context = _cut(got)
        return Reply(kind, got, attribution, context)

    def close(self) -> int:
        """Ends the session: closes the console's input (on a terminal,
        hangs it up), waits for the console to end and returns its exit
        status as subprocess gives it, a negative signal number for a
        signal. Raises ReplyError if the console wrote anything after its
        last reply or did not end within the timeout (it is then killed).
        After a ReplyError it only kills the console, if it still runs.
        Once closed, it returns the same status again."""
        if self._status is None and self._failed:
            self._abandon()
        if self._status is not None:
            return self._status
        try:
            self._poll()
            if self._process.stdin is not None:
                # Over pipes, read on to the end of the output.
                self._process.stdin.close()
                self._input = None
                self._exchange(b"", lambda: not self._streams)
            else:
                self._deadline = time.monotonic() + self.timeout
            got = bytes(self._out + self._err)
            self._hang_up()
            try:
                self._process.wait(max(0.0, self._deadline - time.monotonic()))
            except subprocess.TimeoutExpired:
                raise self._fail("the console did not end within %g s of the end of its input"
                                 % self.timeout, None, None, got) from None
            if got:
                raise self._fail("the console wrote %s after its last reply" % _show(got), None, b"", got)
        finally:
            self._abandon()
        assert self._status is not None
        return self._status

    def _hang_up(self) -> None:
        """Closes the terminal's master side, which hangs the terminal up."""
        if self._master is not None:
            os.close(self._master)
            self._master = self._input = None
            self._streams.clear()

    def _abandon(self) -> None:
        """Closes every stream, kills the console if it still runs, and keeps
        its status."""
        self._hang_up()
        self._streams.clear()
        for stream in (self._process.stdin, self._process.stdout, self._process.stderr):
            if stream is not None:
                stream.close()
        if self._process.poll() is None:
            self._process.kill()
        self._status = self._process.wait()

    def format_transcript(self) -> str:
        """The transcript as text, each entry on its own line (what came on
        one stream at a stretch split after each LF): "sent", "read" or
        "stderr", and the bytes."""
        merged: List[Tuple[str, bytes]] = []
        for what, data in self.transcript:
            if merged and merged[-1][0] == what != "sent":
                merged[-1] = (what, merged[-1][1] + data)
            else:
                merged.append((what, data))
        return "\n".join("%-6s %r" % (what, piece) for what, data in merged
                         for piece in re.split(rb"(?<=\n)(?=.)", data, flags=re.S))
