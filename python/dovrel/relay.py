"""dovrel-relay for a driver's tests: relay_command() builds the command a
driver starts in place of dovrel, so that replies lag, come in slices, stall,
pause or break where the test says, or come from a recording; read_journal()
reads back what the relay recorded: the relay's and its console's pids, each
line the driver sent, each reply written whole, the faults and the end, and
in a recording what the console wrote. write_recording() writes a recording
by hand, for replies dovrel never gives.

The values are checked here, at once, by the relay's own description of its
options (protocol.json's "relay"), so that a mistake raises TypeError or
ValueError naming the argument, rather than a relay that exits with status 2
inside the driver.
"""

import base64
import decimal
import json
import math
import os
import signal as _signals
from typing import (Any, Callable, Dict, Iterable, List, Optional, Sequence, Tuple, TypedDict, Union,
                    cast)

from ._data import _DATA, _installed, _number, _shown, protocol
from ._relay_names import EndReason, FaultName, ReplyKindName, SignalName, UnnumberedReason
from .session import show

__all__ = ["EndRecord", "ErrRecord", "FaultRecord", "LineRecord", "LongLineRecord", "MismatchRecord",
           "OutRecord", "Record", "ReplyRecord", "StartRecord", "UnnumberedRecord", "read_journal",
           "relay_command", "relay_path", "write_recording"]

_KIT: Dict[str, Any] = _DATA["kit"]
# What the kits say of the relay's options, and the relay's own description
# of them: options, faults, signals and journal records.
_RELAY: Dict[str, Any] = _KIT["relay"]
_DESCRIBED: Dict[str, Any] = _DATA["relay"]
_OPTIONS: Dict[str, Dict[str, Any]] = {option["name"]: option for option in _DESCRIBED["options"]}
# The options that run alone, with no other, and those that start no console.
_ALONE = [name for name, option in _OPTIONS.items() if option.get("alone")]
_NO_COMMAND = [name for name, option in _OPTIONS.items() if option.get("no_command")]
_WORDS = {"pair": "a tuple", "list": "a list", "bytes": "bytes"}

_PathLike = Union[str, "os.PathLike[str]"]


class StartRecord(TypedDict):
    """The first record, once the console has started: the relay's pid and
    its console's."""

    pid: int
    console_pid: int
    ms: float


class _LineBase(TypedDict):
    n: int
    ms: float


class LineRecord(_LineBase, total=False):
    """Line n has come from the driver, as its text without the LF (line),
    or, when it is not UTF-8, as its bytes in base64 (line_base64)."""

    line: str
    line_base64: str


class _LongLineBase(TypedDict):
    n: int
    long_line: int
    ms: float


class LongLineRecord(_LongLineBase, total=False):
    """Line n was of 65536 bytes or more: long_line bytes without its LF.
    Its first and last 64 bytes are head and tail, or head_base64 and
    tail_base64 where they are not UTF-8."""

    head: str
    head_base64: str
    tail: str
    tail_base64: str


class UnnumberedRecord(TypedDict):
    """From line n on, replies are no longer numbered: after a long line
    ("long line", where dovrel ends), or with too many replies waiting for
    an ending ("backlog"). No reply or fault record follows."""

    n: int
    unnumbered: UnnumberedReason
    ms: float


class ReplyRecord(TypedDict):
    """Reply n has been written whole: bytes bytes of its kind."""

    n: int
    kind: ReplyKindName
    bytes: int
    ms: float


class FaultRecord(TypedDict):
    """The fault has come in reply n, after bytes of its bytes."""

    n: int
    fault: FaultName
    bytes: int
    ms: float


class _EndBase(TypedDict):
    end: EndReason
    status: int
    ms: float


class EndRecord(_EndBase, total=False):
    """The last record: why the relay ended, and its exit status (128 and
    the number for a signal); signal names the signal it ended by, if any."""

    signal: SignalName


class _PieceBase(TypedDict):
    n: int
    ms: float


class OutRecord(_PieceBase, total=False):
    """In a recording: a piece of reply n the console wrote on standard
    output, as text (out) or, when it is not UTF-8, as bytes in base64
    (out_base64)."""

    out: str
    out_base64: str


class ErrRecord(_PieceBase, total=False):
    """In a recording: a piece the console wrote on standard error during
    reply n, as err or err_base64."""

    err: str
    err_base64: str


class MismatchRecord(_PieceBase, total=False):
    """A replay got line n otherwise than its recording has it: what
    differs, in the relay's words. The relay then ends, with status 65."""

    mismatch: str
    mismatch_base64: str


Record = Union[StartRecord, LineRecord, LongLineRecord, ReplyRecord, FaultRecord, UnnumberedRecord,
               EndRecord, OutRecord, ErrRecord, MismatchRecord]


def relay_path() -> str:
    """Returns the absolute path of the dovrel-relay binary that was
    installed with this module, beside dovrel."""
    return _installed("dovrel-relay")


def _rule(name: str) -> str:
    """What option NAME's value must be, composed from the description."""
    rules: Dict[str, str] = _RELAY["rules"]
    option = _OPTIONS.get(name)
    if name in ("gap", "status"):
        return rules["number"].format(**(_GAP if name == "gap" else _STATUS))
    if name == "signal":
        return rules["signal"].format(example=_DESCRIBED["signals"][0], **_SIGNAL)
    if option is None:
        said = {word: rules[word].format(**_WORDS) for word in ("fault", "turn")}
        words: str = rules[name] if name in rules else _KIT["rules"][name]
        return words.format(limit=protocol.line_limit, **said, **_WORDS)
    if option["takes"] == "fault":
        rule: str = option["rule"]
        return rule
    if option["takes"] == "path":
        return rules["path"]
    parts = [rules["number"].format(**number) for number in option["numbers"]]
    if option["takes"] == "number_text":
        parts.append(rules["text"].format(**option["text"]))
    rule = parts[0]
    if len(parts) == 2:
        rule = rules["numbers"].format(first=parts[0], second=parts[1], **_WORDS)
    timed = option.get("timed")
    if timed is not None:
        rule = rules["timed"].format(rule=rule, first=option["numbers"][0]["name"], timed=timed["name"],
                                     bounds=rules["number"].format(**timed))
    return rule


def _refuse(kind: type, name: str, value: object, fraction: Optional[float] = None,
            label: Optional[str] = None) -> Exception:
    """An error of KIND for option NAME's VALUE; FRACTION, a time given as
    a fraction, says that times are in milliseconds. LABEL names the value
    in the message, where it is not NAME."""
    message = _KIT["argument"].format(name=label or name, rule=_rule(name), value=_shown(value))
    if fraction is not None:
        ms = float("%.12g" % (fraction * 1000))
        message = _RELAY["fraction"].format(message=message, ms=_number(ms), value=_number(fraction))
    error: Exception = kind(message)
    return error


def _whole(name: str, value: object, number: Dict[str, str], given: object,
           label: Optional[str] = None) -> str:
    """VALUE, a whole number within NUMBER's bounds, in decimal; an error
    shows GIVEN, the value it is part of. A float with no fraction counts as
    whole. Where NUMBER has decimals, VALUE may have as many."""
    if isinstance(value, bool) or not isinstance(value, (int, float)):
        raise _refuse(TypeError, name, given, label=label)
    if "decimals" in number:
        return _places(name, value, number, given, label)
    if isinstance(value, float) and value.is_integer():
        value = int(value)
    if isinstance(value, float):
        time = number["what"].endswith(" " + _RELAY["time"]) and math.isfinite(value)
        raise _refuse(ValueError, name, given, value if time else None, label)
    if not int(number["least"]) <= value <= int(number["most"]):
        raise _refuse(ValueError, name, given, label=label)
    return str(value)


def _places(name: str, value: Union[int, float], number: Dict[str, str], given: object,
            label: Optional[str]) -> str:
    """VALUE, a number of at most NUMBER's decimals within its bounds, in
    decimal as both kits write a number: the shortest digits that read back
    as it."""
    if isinstance(value, float) and not math.isfinite(value):
        raise _refuse(ValueError, name, given, label=label)
    text = str(value) if isinstance(value, int) else _number(value)
    exact = decimal.Decimal(text)
    scaled = exact.scaleb(int(number["decimals"]))
    if (scaled != scaled.to_integral_value()
            or not decimal.Decimal(number["least"]) <= exact <= decimal.Decimal(number["most"])):
        raise _refuse(ValueError, name, given, label=label)
    return text


def _numbers(name: str, value: object, label: Optional[str] = None) -> str:
    """VALUE as option NAME takes it: A, or for an option of two numbers a
    tuple of two, A:B; where it takes a time after A, the text A@T too."""
    option = _OPTIONS[name]
    numbers: List[Dict[str, str]] = option["numbers"]
    if isinstance(value, str) and "timed" in option:
        first, sign, time = value.partition("@")
        if not (sign and _decimal(first, numbers[0]) and _decimal(time, option["timed"])):
            raise _refuse(ValueError, name, value, label=label)
        return value
    if not isinstance(value, tuple):
        return _whole(name, value, numbers[0], value, label)
    if len(numbers) != 2 or len(value) != 2:
        raise _refuse(TypeError, name, value, label=label)
    return ":".join(_whole(name, part, number, value, label) for part, number in zip(value, numbers))


def _number_text(name: str, value: object, label: Optional[str] = None) -> str:
    """VALUE as option NAME takes it: A, or a tuple of A and a text within
    the description's bounds in bytes, A:TEXT."""
    option = _OPTIONS[name]
    if not isinstance(value, tuple):
        return _whole(name, value, option["numbers"][0], value, label)
    if len(value) != 2 or not isinstance(value[1], str):
        raise _refuse(TypeError, name, value, label=label)
    first = _whole(name, value[0], option["numbers"][0], value, label)
    try:
        size = len(value[1].encode("utf-8"))
    except UnicodeError:
        size = -1
    if "\0" in value[1] or not int(option["text"]["least"]) <= size <= int(option["text"]["most"]):
        raise _refuse(ValueError, name, value, label=label)
    return "%s:%s" % (first, value[1])


def _decimal(text: str, argument: Dict[str, str]) -> bool:
    """Whether TEXT is a number in ARGUMENT's bounds, in decimal as the
    description writes one: without leading zeros."""
    if not (text.isascii() and text.isdigit()) or (text.startswith("0") and text != "0"):
        return False
    return int(argument["least"]) <= int(text) <= int(argument["most"])


def _fault(name: str, value: object, label: Optional[str] = None) -> str:
    """VALUE, one of the description's faults: its name alone where its
    argument is absent or has a default, else NAME:ARGUMENT."""
    if not isinstance(value, str):
        raise _refuse(TypeError, name, value, label=label)
    kind, colon, rest = value.partition(":")
    for fault in _DESCRIBED["faults"]:
        argument: Optional[Dict[str, str]] = fault.get("argument")
        if fault["name"] != kind:
            continue
        if not colon:
            if argument is None or "default" in argument:
                return value
        elif argument is not None and "one_of" in argument:
            prefix = argument.get("prefix", "")
            bare = rest[len(prefix):] if prefix and rest.startswith(prefix) else rest
            if bare in _DESCRIBED[argument["one_of"]]:
                return value
        elif argument is not None and _decimal(rest, argument):
            return value
    raise _refuse(ValueError, name, value, label=label)


def _path(name: str, value: object, given: object = None) -> str:
    """VALUE, a path; one with a folder in it made absolute, so that the
    relay finds it whatever folder it is started in. The folder of an
    option's path must exist, or the relay would exit with status 2 inside
    the driver. An error shows GIVEN, the value it is part of, if any."""
    given = value if given is None else given
    if not isinstance(value, (str, os.PathLike)) or not isinstance(os.fspath(value), str):
        raise _refuse(TypeError, name, given)
    path: str = os.fspath(value)
    if not path or "\0" in path:
        raise _refuse(ValueError, name, given)
    if name not in _OPTIONS:
        return os.path.abspath(path) if os.sep in path else path
    path = os.path.abspath(path)
    folder = os.path.dirname(path)
    if not os.path.isdir(folder):
        raise ValueError(_RELAY["folder"].format(name=name, value=_shown(value), folder=_shown(folder)))
    return path


def _command(value: object) -> List[str]:
    if isinstance(value, (list, tuple)):
        if not value:
            raise _refuse(ValueError, "binary", value)
        if not all(isinstance(a, str) and "\0" not in a for a in value[1:]):
            raise _refuse(TypeError, "binary", value)
        return [_path("binary", value[0], value), *cast(Sequence[str], value[1:])]
    return [_path("binary", value)]


# How each kind of option's value is checked, by what it takes.
_TAKE: Dict[str, Callable[..., str]] = {"numbers": _numbers, "fault": _fault, "path": _path,
                                        "number_text": _number_text}
# The options given as often as they come, paired in order (at and then).
_PAIRED = [name for name, option in _OPTIONS.items() if "times" in option]


def _faults(at: object, then: object, faults: object) -> List[str]:
    """The arguments of at and then, and of each (at, then) of FAULTS, each
    pair's flags in turn, as the relay pairs them in order."""
    pairs: List[Tuple[object, object, Optional[int]]] = []
    if at is not None or then is not None:
        pairs.append((at, then, None))
    if faults is not None:
        if not isinstance(faults, list):
            raise _refuse(TypeError, "faults", faults)
        for index, item in enumerate(faults):
            if not isinstance(item, tuple) or len(item) != 2:
                raise _refuse(TypeError, "fault", item, label=_RELAY["item"].format(index=index))
            pairs.append((item[0], item[1], index))
    times = min(int(_OPTIONS[name]["times"]) for name in _PAIRED)
    if len(pairs) > times:
        raise ValueError(_RELAY["many"].format(times=times, count=len(pairs)))
    argv: List[str] = []
    for pair in pairs:
        place = pair[2]
        for name, value in zip(_PAIRED, pair[:2]):
            label = None if place is None else _RELAY["part"].format(name=name, index=place)
            if value is not None or place is not None:
                argv += [_OPTIONS[name]["flag"], _TAKE[_OPTIONS[name]["takes"]](name, value, label)]
    return argv


_Numbers = Union[int, Tuple[int, int]]
# Where a fault comes: a reply, (reply, bytes) or "reply@ms".
_At = Union[int, Tuple[int, int], str]


def relay_command(*, start: Optional[int] = None, latency: Optional[_Numbers] = None,
                  slice: Optional[_Numbers] = None, at: Optional[_At] = None, then: Optional[str] = None,
                  faults: Optional[List[Tuple[_At, str]]] = None,
                  stderr: Union[int, Tuple[int, str], None] = None, seed: Optional[int] = None,
                  journal: Optional[_PathLike] = None, record: Optional[_PathLike] = None,
                  replay: Optional[_PathLike] = None, speed: Optional[float] = None,
                  cast: Optional[_PathLike] = None, check: Optional[_PathLike] = None,
                  binary: Union[_PathLike, Sequence[str], None] = None) -> List[str]:
    """Returns the argv that starts dovrel-relay with these options, for a
    driver to start in place of dovrel; None leaves an option out. Times are
    whole milliseconds.

    start: reply 0 (the first prompt marker) comes this late.
    latency: each later reply begins this long after its line; (ms, jitter)
        adds up to jitter more, drawn uniformly.
    slice: each reply is written in pieces of at most this many bytes, each
        its own write; (bytes, ms) puts ms between the writes.
    at: the fault comes in this reply; (n, bytes) after its first bytes;
        "N@MS", as "2@1500", MS after line N reached the relay.
    then: what the fault does, as the relay's --then takes it: a fault's
        name, as "exit", or with its argument, as "exit:3", "signal:KILL"
        or "pause:500". `dovrel-relay --help` lists the faults. at and then
        come together.
    faults: more faults, a list of (at, then), each as at and then take
        them; they come after at and then's, up to the relay's most.
    stderr: writes "." to standard error this often while a reply is due;
        (ms, text) writes text instead.
    seed: the seed of the jitter; without it a fixed one.
    journal: the file the relay appends its JSON Lines to (read_journal()
        reads it), made absolute; its folder must exist. So are all paths.
    record: the file the relay writes the journal to, with every piece the
        console wrote: a recording, which replay plays.
    replay: a recording (see write_recording()) played in place of a
        console; it takes no binary.
    speed: a replay's gaps are this many times shorter, as 2 or 0.5.
    cast: the file the relay writes the session to, as an asciicast v2.
    check: a recording the relay checks against the console, then exits;
        it takes no other option but binary.
    binary: the console the relay starts, in place of the dovrel beside it:
        a path (one with a folder in it made absolute) or a command's name
        looked for on PATH, or a list of one and its arguments.

    The relay's description of itself (dovrel-relay --describe) says what
    each value may be. A bad value raises TypeError or ValueError at once,
    naming it."""
    given: Dict[str, object] = {"start": start, "latency": latency, "slice": slice, "at": at,
                                "then": then, "stderr": stderr, "seed": seed, "journal": journal,
                                "record": record, "replay": replay, "speed": speed, "cast": cast,
                                "check": check}
    argv = [relay_path()]
    for name, option in _OPTIONS.items():
        if name == _PAIRED[0]:
            argv += _faults(at, then, faults)
        elif given.get(name) is not None and name not in _PAIRED:
            argv += [option["flag"], _TAKE[option["takes"]](name, given[name])]
    for name, option in _OPTIONS.items():
        needs = option.get("needs")
        if given.get(name) is not None and needs is not None and given.get(needs) is None:
            raise ValueError(_RELAY["together"].format(name=name, needs=needs, value=_shown(given[name])))
    given["faults"] = faults
    for name in _ALONE:
        other = next((k for k, v in given.items() if v is not None and k != name), None)
        if given.get(name) is not None and other is not None:
            raise ValueError(_RELAY["apart"].format(name=name, other=other, value=_shown(given[other])))
    if binary is not None:
        for name in _NO_COMMAND:
            if given.get(name) is not None:
                raise ValueError(_RELAY["console"].format(name=name, value=_shown(binary)))
        argv += [_RELAY["separator"], *_command(binary)]
    return argv


def _telling(kind: Dict[str, Any]) -> str:
    """The key that tells a record of KIND from the others: its first but n."""
    key: str = next(k["key"] for k in kind["keys"] if k["key"] != "n")
    return key


def _holds(key: Dict[str, Any], value: object) -> bool:
    holds = key["holds"]
    if holds == "number":
        # As Node reads JSON, 7.0 is 7.
        return (isinstance(value, int) and not isinstance(value, bool)
                or isinstance(value, float) and value.is_integer())
    if holds == "ms":
        return isinstance(value, (int, float)) and not isinstance(value, bool)
    if holds == "name":
        return value in key["names"]
    return isinstance(value, str)


def _kind_of(record: object) -> Optional[str]:
    """The name of the description's kind of record RECORD is, or None if
    it is none: an object that holds each key of its kind as it says, and no
    other; a text key K as text, or its bytes in base64 as K_base64."""
    if not isinstance(record, dict):
        return None
    for kind in _DESCRIBED["records"]:
        tell = _telling(kind)
        if tell not in record and tell + "_base64" not in record:
            continue
        found = set()
        for key in kind["keys"]:
            names = [key["key"]] + ([key["key"] + "_base64"] if key["holds"] == "text" else [])
            present = [name for name in names if name in record]
            if not present and key.get("optional"):
                continue
            if len(present) != 1:
                return None
            value = record[present[0]]
            if not (_holds(key, value) if present[0] == key["key"] else isinstance(value, str)):
                return None
            found.add(present[0])
        name: str = kind["name"]
        return name if found == set(record) else None
    return None


def read_journal(path: _PathLike) -> List[Record]:
    """Returns the records of the journal at PATH, in order. It may be read
    while the relay runs: a last line without its LF, a record still being
    written, is left out. Raises OSError if the file cannot be read, and
    ValueError naming the file and line for a line that is no record."""
    if not isinstance(path, (str, os.PathLike)) or not isinstance(os.fspath(path), str):
        raise _refuse(TypeError, "journal", path)
    if not os.fspath(path):
        raise _refuse(ValueError, "journal", path)
    with open(path, "rb") as file:
        return _parse(file.read(), path)


def _no_constant(name: str) -> None:
    """NaN and Infinity, which Python's json reads and JSON lacks."""
    raise ValueError(name)


def _parse(data: bytes, path: _PathLike, before: int = 0) -> List[Record]:
    """The records of DATA, the lines of the journal PATH after its first
    BEFORE lines."""
    records: List[Record] = []
    for number, line in enumerate(data.split(b"\n")[:-1], before + 1):
        try:
            record = json.loads(line, parse_constant=_no_constant)
        except ValueError:
            record = None
        if _kind_of(record) is None:
            raise ValueError(_RELAY["journal"].format(number=number, path=os.fspath(path),
                                                      got=show(line)))
        records.append(cast(Record, record))
    return records


# A piece's gap: a time, as the description bounds one.
_GAP: Dict[str, str] = next(number for option in _DESCRIBED["options"] for number in option["numbers"]
                            if number["what"].endswith(" " + _RELAY["time"]))
# The end's status and signal: as the faults that end so take them.
_STATUS, _SIGNAL = ([fault["argument"] for fault in _DESCRIBED["faults"]
                     if "argument" in fault and (key in fault["argument"]) == signals][0]
                    for key, signals in (("one_of", False), ("one_of", True)))
_KINDS: Dict[str, Dict[str, Any]] = {kind["name"]: kind for kind in _DESCRIBED["records"]}
_Text = Union[str, bytes]
_Piece = Union[Tuple[int, _Text], Tuple[int, _Text, str]]


def _record(kind: str, *values: object) -> Dict[str, object]:
    """A record of KIND, VALUES its keys' in the description's order, its
    optional keys where given; a text key's bytes that are not UTF-8 in
    base64."""
    record: Dict[str, object] = {}
    for key, value in zip(_KINDS[kind]["keys"], values):
        name = key["key"]
        if value is None and key.get("optional"):
            continue
        if key["holds"] == "text" and isinstance(value, bytes):
            data: bytes = value
            try:
                value = data.decode("utf-8")
            except UnicodeDecodeError:
                name, value = name + "_base64", base64.b64encode(data).decode("ascii")
        record[name] = value
    return record


def _text(value: object, name: str, given: object) -> bytes:
    if isinstance(value, str):
        try:
            return value.encode("utf-8")
        except UnicodeError:
            raise _refuse(ValueError, "reply", given, label=name) from None
    if isinstance(value, (bytes, bytearray, memoryview)):
        return bytes(value)
    raise _refuse(TypeError, "reply", given, label=name)


def _pieces(reply: object, name: str) -> List[Tuple[int, bytes, str]]:
    """REPLY's pieces: each gap, its bytes, and its stream's kind of
    record."""
    out, err = (_telling(_KINDS[kind]) for kind in ("out", "err"))
    if not isinstance(reply, list):
        return [(0, _text(reply, name, reply), out)]
    pieces = []
    for index, piece in enumerate(reply):
        label = "%s[%d]" % (name, index)
        if not isinstance(piece, tuple) or len(piece) not in (2, 3) or piece[2:] not in ((), (err,)):
            raise _refuse(TypeError, "reply", piece, label=label)
        gap = int(_whole("gap", piece[0], _GAP, piece[0], label + "[0]"))
        pieces.append((gap, _text(piece[1], label + "[1]", piece[1]), err if piece[2:] else out))
    return pieces


def _line(value: object, name: str) -> bytes:
    data = value.encode("utf-8", "surrogatepass") if isinstance(value, str) else value
    if not isinstance(data, bytes):
        raise _refuse(TypeError, "line", value, label=name)
    if b"\n" in data or len(data) >= protocol.line_limit:
        raise _refuse(ValueError, "line", value, label=name)
    return data


def _ending(status: object, signal: object) -> Tuple[int, Optional[str]]:
    """The end record's status and signal, of STATUS or SIGNAL, the
    signal's name with or without its prefix."""
    if status is not None and signal is not None:
        raise ValueError(_RELAY["either"].format(name="status", other="signal", value=_shown(status),
                                                 other_value=_shown(signal)))
    if signal is None:
        return (0 if status is None else int(_whole("status", status, _STATUS, status))), None
    if not isinstance(signal, str):
        raise _refuse(TypeError, "signal", signal)
    prefix = _SIGNAL.get("prefix", "")
    bare = signal[len(prefix):] if prefix and signal.startswith(prefix) else signal
    if bare not in _DESCRIBED[_SIGNAL["one_of"]]:
        raise _refuse(ValueError, "signal", signal)
    return 128 + int(_signals.Signals["SIG" + bare]), bare


def write_recording(path: _PathLike, turns: Iterable[Tuple[Optional[_Text], Union[_Text, List[_Piece]]]],
                    *, status: Optional[int] = None, signal: Optional[str] = None) -> None:
    """Writes a recording at PATH that relay_command(replay=PATH) plays in
    place of a console: replies dovrel never gives.

    turns: (line, reply) pairs, in order. line is the driver's line without
    its LF, as text or bytes; None, first, for reply 0, the prompt before
    any line. reply is text or bytes, written at once on standard output,
    or a list of pieces: (gap, text) for standard output, (gap, text, "err")
    for standard error. Each gap is in whole milliseconds from the piece
    before; the first's from the line (reply 0's from the start). A replay
    plays each piece that long after the line came, so a driver that waits
    for each reply sees the gaps as written.
    status, signal: how the console ends once the input ends: with status
    (0 by default), or by signal, as "TERM" (status 128 and its number).

    A bad value raises TypeError or ValueError naming it; a file that cannot
    be written, OSError."""
    path = _path("recording", path)
    if isinstance(turns, (str, bytes)) or not isinstance(turns, (list, tuple)):
        raise _refuse(TypeError, "turns", turns)
    code, ended_by = _ending(status, signal)
    # Turn 0 is reply 0's where its line is None; else line 1's.
    first = 0 if turns and isinstance(turns[0], tuple) and turns[0][:1] == (None,) else 1
    limit: int = _RELAY["piece_limit"]
    records: List[Dict[str, object]] = []
    ms = 0
    for index, turn in enumerate(turns):
        name = "turns[%d]" % index
        if not isinstance(turn, tuple) or len(turn) != 2:
            raise _refuse(TypeError, "turn", turn, label=name)
        n = index + first
        if n > 0:
            records.append(_record("line", n, _line(turn[0], name + "[0]"), ms))
        for gap, data, kind in _pieces(turn[1], name + "[1]"):
            ms += gap
            while True:
                cut = _boundary(data, limit)
                records.append(_record(kind, n, data[:cut], ms))
                data = data[cut:]
                if not data:
                    break
    records.append(_record("end", "input", code, ended_by, ms))
    with open(path, "w", encoding="utf-8") as file:
        file.writelines(json.dumps(record, ensure_ascii=False) + "\n" for record in records)


def _boundary(data: bytes, limit: int) -> int:
    """Where to cut DATA at most LIMIT bytes in: before the UTF-8 character
    that goes on past it, if one does."""
    if len(data) <= limit:
        return len(data)
    for cut in range(limit, limit - 4, -1):
        if not 0x80 <= data[cut] < 0xC0:
            return cut
    return limit
