"""Checks the marked blocks of the protocol page, docs/protocol.md, against
the program:

    python3 -m tests.docs.protocol DOVREL

The exact bytes of one exchange; the reply endings; both answers and their
sizes; the command list (every command in any ASCII case, "starts with it"
rows with anything after, "is it" rows only alone) and the command
examples; the category key and the line limit; the white space list (every
code point of the Basic Multilingual Plane is probed), the characters
kept, and other trim functions.

Every reply expected comes from the program. What the tables predict for
random lines is checked in the package suite: the packages' reply_for,
built from these tables, is compared with the binary on thousands of
random lines. The tests' one independent copy of the protocol is
tests/replies.h.
"""
import json
import re
import shutil
import subprocess
from typing import List, Optional, Set, Tuple, Union

from tests.docs import common
from tests.docs.common import Replies, Report
from tools import blocks, probe

PAGE = "docs/protocol.md"


def block(name: str) -> str:
    return common.block(PAGE, name)


# --- The exact bytes of one exchange ---

Item = Tuple[str, Union[str, bytes]]


def exchange_items(text: str) -> List[Item]:
    """The exchange block: what goes to each stream, with JSON and CONTEXT
    standing for the answer's texts."""
    items: List[Item] = []
    stream = ""
    for line in text.splitlines():
        stream = line[:8].strip() or stream
        for token in re.findall(r'"(?:[^"\\]|\\.)*"|JSON|CONTEXT', line[8:]):
            items.append((stream, token if token in ("JSON", "CONTEXT") else common.c_string(token)))
    streams = [s for s, _ in items]
    if not set(streams) <= {"stdin", "stdout", "stderr"} or "stdin" not in streams:
        raise common.Failure("the exchange block is not a list of streams and C strings")
    return items


def pattern(values: List[Union[str, bytes]]) -> "re.Pattern[bytes]":
    """The bytes of VALUES, each name standing for any text."""
    return re.compile(b"".join(b"(?P<%s>.*?)" % v.lower().encode() if isinstance(v, str)
                               else re.escape(v) for v in values), re.S)


def answer_frame(items: List[Item]) -> "re.Pattern[bytes]":
    """The frame of an analysis reply: the output between the first line
    and the next."""
    first = [s for s, _ in items].index("stdin")
    reply: List[Union[str, bytes]] = []
    for s, v in items[first + 1:]:
        if s == "stdin":
            break
        reply.append(v)
    return pattern(reply)


def check_exchange(report: Report, path: str, items: List[Item]) -> None:
    def joined(stream: str) -> bytes:
        return b"".join(v for s, v in items if s == stream and isinstance(v, bytes))

    out, err = common.run(path, joined("stdin"))
    stdout = pattern([v for s, v in items if s == "stdout"])
    report.check("exchange", stdout.fullmatch(out) is not None, "standard output")
    report.check("exchange", err == joined("stderr"), "standard error")


def check_answers(report: Report, replies: Replies, frame: "re.Pattern[bytes]") -> None:
    """Each answer's JSON and context block, cut from the program's reply by
    the exchange's frame, are the page's, and their sizes the table's."""
    sizes = {}
    for name, reply in (("cpu", replies.cpu), ("latency", replies.latency)):
        m = frame.fullmatch(reply)
        if not report.check(name + " answer", m is not None, "the reply does not have the exchange's frame"):
            continue
        assert m
        attribution, context = m.group("json"), m.group("context")
        report.check(name + " answer", (attribution + b"\n" + context + b"\n").decode()
                     == block(name + " answer"))
        try:
            json.loads(attribution)
        except ValueError:
            report.check(name + " answer", False, "the JSON does not parse")
        sizes[{"cpu": "CPU-spike", "latency": "latency"}[name]] = (len(attribution), len(context))
    shown = {answer: (int(j), int(c)) for answer, j, c in blocks.rows(block("answer sizes"))}
    report.check("answer sizes", shown == sizes, "the answers' sizes are %s" % sizes)


def check_endings(report: Report, path: str) -> None:
    """Each row's ending is how the program's reply to a line of its kind
    ends; the two short replies are their ending and nothing else."""
    samples = {"empty": b"  \n", "a command": b"/clear\n", "anything else": b"hello\n"}
    rows = blocks.rows(block("endings"))
    report.check("endings", sorted(r[0] for r in rows) == sorted(samples),
                 "the rows are not %s" % sorted(samples))
    prompt = common.run(path, b"")[0]
    for line, reply, ending in rows:
        want = "".join(m.group(1) if m.group(1) is not None else "\n"
                       for m in re.finditer(r"`([^`]*)`|\bLF\b", ending)).encode()
        got = common.run(path, samples.get(line, b"\n"))[0][len(prompt):]
        whole = reply.startswith("the marker alone") or reply.startswith("`ok`")
        report.check("endings", got == want if whole else got.endswith(want) and got != want, line)


# --- Commands and constants ---

def compare(report: Report, part: str, path: str, replies: Replies,
            cases: List[Tuple[bytes, str]]) -> None:
    """Runs every line of CASES in one session; each must get its kind."""
    got = replies.dialogue(path, [line for line, _ in cases])
    for i, (line, want) in enumerate(cases):
        have = got[i] if i < len(got) else "no reply"
        if have != want:
            report.check(part, False, "%r gets %s, not %s" % (line, have, want))
            return
    report.check(part, len(got) == len(cases), "more replies than lines")


def case_variants(text: bytes) -> List[bytes]:
    """TEXT in lower case, upper case and two mixes of them: only A to Z and
    a to z change."""
    lower = text.lower()
    letters = [i for i, b in enumerate(lower) if 0x61 <= b <= 0x7A]
    mixes = []
    for parity in (0, 1):
        mixed = bytearray(lower)
        for n, i in enumerate(letters):
            if n % 2 == parity:
                mixed[i] -= 32
        mixes.append(bytes(mixed))
    return [lower, text.upper()] + mixes


def check_command_list(report: Report, path: str, replies: Replies) -> None:
    commands = []
    for cell, how in blocks.rows(block("command list")):
        if how not in ("starts with it", "is it"):
            report.check("command list", False, "%s: neither 'starts with it' nor 'is it'" % how)
            continue
        commands.append((blocks.code(cell).encode().lower(), how == "starts with it"))
    after = [b"x", b"./notes.md", b" two blanks", b"\tx", "\u00a0x".encode(), replies.key,
             "\u017f".encode(), b"\xff"]
    cases = []
    for command, prefix in commands:
        for variant in case_variants(command):
            if prefix:
                cases += [(variant + a, "ok") for a in after]
                cases.append((b" \t" + variant + b"x \r", "ok"))
                # The command alone is trimmed to less than it.
                cases.append((variant, "the CPU-spike answer"))
            else:
                cases += [(variant, "ok"), (b" \t" + variant + "\u3000\r".encode(), "ok")]
                cases += [(variant + a, "the latency answer" if a == replies.key
                           else "the CPU-spike answer") for a in after]
            cases.append((variant[:-1] if not prefix else variant[:-2], "the CPU-spike answer"))
    compare(report, "command list", path, replies, cases)


def check_command_examples(report: Report, path: str, replies: Replies) -> None:
    for literal, gets in blocks.rows(block("command examples")):
        kinds = replies.dialogue(path, [common.c_string(blocks.code(literal))])
        got = kinds[0] if kinds else "nothing"
        report.check("command examples", gets.startswith(got), "%s gets %s" % (literal, got))


def check_constants(report: Report, path: str, replies: Replies) -> None:
    values = common.constants()
    report.check("constants", sorted(values) == ["category key", "line limit"],
                 "the rows are not the category key and the line limit")
    key = replies.key
    cases = []
    for variant in case_variants(key):
        cases += [(variant, "the latency answer"), (b"why? " + variant, "the latency answer"),
                  (b"x" + variant + b"y", "the latency answer")]
    for i in range(len(key)):
        cases.append((b"why? " + key[:i] + key[i + 1:], "the CPU-spike answer"))
    compare(report, "constants: category key", path, replies, cases)

    limit = int(values.get("line limit", "0"))
    prompt, ack, cpu = replies.prompt, replies.ack, replies.cpu
    for what, data, want in [
            ("limit - 1 bytes, LF", b"x" * (limit - 1) + b"\n/clear\n", prompt + cpu + ack),
            ("limit - 1 bytes with the CR, CR LF", b"x" * (limit - 2) + b"\r\n/clear\n",
             prompt + cpu + ack),
            ("limit bytes with the CR, CR LF", b"x" * (limit - 1) + b"\r\n/clear\n", prompt),
            ("limit bytes, LF", b"x" * limit + b"\n/clear\n", prompt),
            ("a last line of limit - 1 bytes", b"/clear\n" + b"x" * (limit - 1), prompt + ack + cpu),
            ("a last line of limit bytes", b"/clear\n" + b"x" * limit, prompt + ack)]:
        out = common.run(path, data)[0]
        report.check("constants: line limit", out == want, "%s: got the replies %s"
                     % (what, replies.kinds(out[len(prompt):])))


# --- White space ---

def is_code_point_list(text: str) -> bool:
    rest = re.sub(r"U\+[0-9A-F]{4,6}(?: to U\+[0-9A-F]{4,6})?", "", text)
    return set(rest.replace(",", " ").replace(".", " ").split()) <= {"and"}


def python_strip_set() -> Optional[Set[int]]:
    return {c for c in range(0x10000)
            if not 0xD800 <= c <= 0xDFFF and (chr(c) + "a" + chr(c)).strip() == "a"}


def javascript_trim_set() -> Optional[Set[int]]:
    node = shutil.which("node")
    if node is None:
        return None
    script = ("const s=[];for(let c=0;c<0x10000;c++){if(c>=0xd800&&c<=0xdfff)continue;"
              "const x=String.fromCharCode(c);if((x+'a'+x).trim()==='a')s.push(c)}"
              "console.log(s.join(' '))")
    out = subprocess.run([node, "-e", script], capture_output=True, text=True, check=True,
                         timeout=common.DEADLINE).stdout
    return {int(x) for x in out.split()}


def check_white_space(report: Report, path: str) -> None:
    """The white space list is what the program trims, the kept characters
    are not trimmed, and each trim function differs from it as its row
    says."""
    listed = blocks.code_points(block("white space"))
    report.check("white space", is_code_point_list(block("white space")), "not a list of code points")
    try:
        trimmed = probe.trimmed(lambda data: common.run(path, data)[0], b"/clear")
    except ValueError as error:
        raise common.Failure(str(error)) from None
    report.check("white space", listed == trimmed, "listed but kept: %s; trimmed but not listed: %s"
                 % (sorted(hex(c) for c in listed - trimmed), sorted(hex(c) for c in trimmed - listed)))
    kept = blocks.code_points(block("kept characters"))
    report.check("kept characters", bool(kept) and is_code_point_list(block("kept characters")),
                 "not a list of code points")
    report.check("kept characters", not kept & trimmed,
                 "trimmed: %s" % sorted(hex(c) for c in kept & trimmed))

    functions = {"Python's `str.strip()`": python_strip_set,
                 "JavaScript's `String.prototype.trim()`": javascript_trim_set}
    for name, removes, keeps in blocks.rows(block("trim functions")):
        if name not in functions:
            report.check("trim functions", False, "no way to check " + name)
            continue
        theirs = functions[name]()
        if theirs is None:
            report.skip("trim functions: " + name, "node not found")
            continue
        report.check("trim functions", blocks.code_points(removes) == theirs - trimmed,
                     name + ": also removes")
        report.check("trim functions", blocks.code_points(keeps) == trimmed - theirs, name + ": keeps")


def check(report: Report, argv: List[str]) -> str:
    path = common.program(argv, "python3 -m tests.docs.protocol DOVREL")
    items = exchange_items(block("exchange"))
    check_exchange(report, path, items)
    check_endings(report, path)
    replies = Replies(path)
    check_answers(report, replies, answer_frame(items))
    check_command_list(report, path, replies)
    check_command_examples(report, path, replies)
    check_constants(report, path, replies)
    check_white_space(report, path)
    return "every marked block of %s matches the program" % PAGE


if __name__ == "__main__":
    raise SystemExit(common.main("docs_protocol", check))
