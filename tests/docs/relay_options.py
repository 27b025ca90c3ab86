"""Checks the relay's options, faults, signals and journal records, as its
man page and the driver's guide give them, against what the relay itself
describes (`dovrel-relay --describe`):

    python3 -m tests.docs.relay_options DOVREL-RELAY

In cmd/dovrel-relay/dovrel-relay.1.in, the synopsis and the items of
OPTIONS (`.It Fl -NAME ...`) must give each option and its value's form,
metavariables in lower case, and the --then items each fault. The other
flags must be the usage's. The line after `.\\" checked: signal names`
lists the signals, and the items of JOURNAL (`.It Li {...}`) each record's
keys in order. The commands of the guide's relay table must use the
described options alone, with values of their form, and show every fault.
"""
import json
import re
import shlex
import subprocess
from typing import Any, Dict, List, Optional, Tuple

from tests.docs import common
from tests.docs.common import Report
from tools import blocks

PAGE = "docs/drivers.md"
MAN_PAGE = common.ROOT / "cmd" / "dovrel-relay" / "dovrel-relay.1.in"
MARK = '.\\" checked: signal names'
# The macros the value of a flag is written with; any other ends it.
VALUE_MACROS = {"Ar", "Cm", "Ns", "Op", "Oo", "Oc"}
Description = Dict[str, Any]


def describe(relay: str) -> Description:
    done = subprocess.run([relay, "--describe"], capture_output=True, timeout=common.DEADLINE,
                          check=False)
    if done.returncode != 0:
        raise common.Failure("%s --describe exited %d" % (relay, done.returncode))
    try:
        found: Description = json.loads(done.stdout)
    except ValueError as error:
        raise common.Failure("%s --describe wrote no JSON: %s" % (relay, error)) from None
    return found


def usage_flags(relay: str) -> List[str]:
    """The flags at the start of the usage's rows: "  --start MS  ..." and
    "  --help, --version"."""
    done = subprocess.run([relay, "--help"], capture_output=True, text=True,
                          timeout=common.DEADLINE, check=False)
    flags = []
    for line in done.stdout.splitlines():
        if line.startswith("  --"):
            flags += [w.rstrip(",") for w in line[2:].split("  ")[0].split() if w.startswith("--")]
    return flags


def forms(d: Description, faults: bool) -> Dict[str, List[str]]:
    """Each option's flag and the form of its value, or with FAULTS each
    fault's form for --then."""
    return {o["flag"]: [f["value"] for f in d["faults"]] if faults and o["takes"] == "fault"
            else [o["value"]] for o in d["options"]}


# --- The man page

def sections() -> Dict[str, List[str]]:
    found: Dict[str, List[str]] = {}
    name = ""
    for line in MAN_PAGE.read_text().splitlines():
        if line.startswith(".Sh "):
            name = line[4:]
            found[name] = []
        elif name:
            found[name].append(line)
    return found


def render(words: List[str], line_ends: bool) -> str:
    """A flag's value as the usage writes it: metavariables (Ar) in upper
    case, Oo to Oc in brackets, Ns joining its neighbours. Op's bracket
    closes where the line ends, so a flag after it on the line stands
    inside it: then the value has a bracket that is not closed."""
    out, glue, upper, opened = "", True, False, 0
    for word in words:
        if word == "Ns":
            glue = True
        elif word in ("Op", "Oo"):
            out += ("" if glue else " ") + "["
            opened += word == "Op"
            glue = True
        elif word == "Oc":
            out += "]"
            glue = False
        elif word in ("Ar", "Cm"):
            upper = word == "Ar"
        else:
            out += ("" if glue else " ") + (word.upper() if upper else word)
            glue = False
    return out + "]" * opened if line_ends else out


def flags_of(line: str) -> List[Tuple[str, str]]:
    """The flags of a macro line, each with the form of its value. Fl takes
    the arguments up to the next macro, as in `.Fl -help | -version`; the
    value of the last is what follows, up to a macro that is no part of it."""
    words = common.roff_words(line[1:])
    found: List[Tuple[str, str]] = []
    at = 0
    while at < len(words):
        if words[at] != "Fl":
            at += 1
            continue
        at += 1
        names = []
        while at < len(words) and not re.fullmatch(r"[A-Z][a-z]", words[at]):
            if words[at] != "|":
                names.append("-" + words[at])
            at += 1
        end = at
        while end < len(words) and (words[end] in VALUE_MACROS or
                                    not re.fullmatch(r"[A-Z][a-z]", words[end])):
            end += 1
        found += [(name, "") for name in names[:-1]]
        if names:
            found.append((names[-1], render(words[at:end], end == len(words))))
        at = end
    return found


def man_flags(lines: List[str], items: bool) -> List[Tuple[str, str]]:
    """The flags of the synopsis lines, or of the list items (`.It Fl`)."""
    found: List[Tuple[str, str]] = []
    for line in lines:
        if line.startswith(".It Fl ") if items else re.match(r"\.(Op )?Fl ", line):
            found += [(flag, value) for flag, value in flags_of(line) if flag != "--"]
    return found


def check_flags(report: Report, part: str, found: List[Tuple[str, str]],
                want: Dict[str, List[str]], asked: List[str]) -> None:
    given: Dict[str, List[str]] = {}
    for flag, value in found:
        given.setdefault(flag, []).append(value)
    for flag, values in want.items():
        if report.check(part, flag in given, "no %s, which takes %s" % (flag, " or ".join(values))):
            report.check(part, given[flag] == values, "%s takes %s, not %s"
                         % (flag, " or ".join(values), " or ".join(v or "no value" for v in given[flag])))
    others = [flag for flag in asked if flag not in want]
    for flag, values in given.items():
        if flag in want:
            continue
        if report.check(part, flag in others, "%s is no flag of the relay's" % flag):
            report.check(part, values == [""], "%s takes no value, not %s" % (flag, values))
    for flag in others:
        report.check(part, flag in given, "no %s, which the usage lists" % flag)


def check_signals(report: Report, d: Description) -> None:
    lines = MAN_PAGE.read_text().splitlines()
    if not report.check("signal names", lines.count(MARK) == 1,
                        "the man page has %d lines %s" % (lines.count(MARK), MARK)):
        return
    line = common.roff_text(lines[lines.index(MARK) + 1])
    m = re.fullmatch(r"((?:\w+, )*\w+) or (\w+),?", line)
    listed = (m.group(1).split(", ") + [m.group(2)]) if m else []
    report.check("signal names", listed == d["signals"],
                 "the man page lists %s, the relay takes %s"
                 % (", ".join(listed) if m else repr(line), ", ".join(d["signals"])))


def check_records(report: Report, lines: List[str], d: Description) -> None:
    listed = []
    for line in lines:
        if line.startswith(".It Li {"):
            listed.append(re.findall(r'"(\w+)":', common.roff_text(line[len(".It Li "):])))
    kinds = {r["name"]: [k["key"] for k in r["keys"]] for r in d["records"]}
    for name, keys in kinds.items():
        report.check("journal", keys in listed, "no record %s, with the keys %s" % (name, keys))
    for keys in listed:
        report.check("journal", keys in kinds.values(), "no record has the keys %s" % keys)
    report.check("journal", [k for k in listed if k in kinds.values()] ==
                 [k for k in kinds.values() if k in listed], "the records stand in another order")


# --- The driver's guide

def value_pattern(form: str, numbers: List[Dict[str, str]]) -> str:
    """A regular expression of the values of a form such as MS[:JITTER] or
    N[:BYTES|@MS], each name a group of its own."""
    names = {n["name"] for n in numbers} | {"NAME", "FILE", "TEXT"}
    out = ""
    for part in re.findall(r"[A-Z]+|.", form):
        if part in names:
            out += "(?P<%s>[^:@]*)" % part
        elif part == "|":
            out += "|"
        else:
            out += {"[": "(?:", "]": ")?"}.get(part, re.escape(part))
    return out


def in_range(got: str, number: Dict[str, str]) -> bool:
    places = int(number.get("decimals", "0"))
    if not re.fullmatch(r"\d+(\.\d{1,%d})?" % places if places else r"\d+", got):
        return False
    return float(number["least"]) <= float(got) <= float(number["most"])


def fits(value: str, form: str, numbers: List[Dict[str, str]], d: Description,
         text: Optional[Dict[str, str]] = None) -> bool:
    m = re.fullmatch(value_pattern(form, numbers), value)
    if not m:
        return False
    for name, got in m.groupdict().items():
        if got is None:
            continue
        number: Optional[Dict[str, str]] = next((n for n in numbers if n["name"] == name), None)
        if number:
            ok = in_range(got, number)
        elif text and name == text["name"]:
            ok = int(text["least"]) <= len(got.encode()) <= int(text["most"])
        elif name == "NAME":
            ok = re.sub("^SIG", "", got) in d["signals"]
        else:
            ok = got != ""
        if not ok:
            return False
    return True


def fault_numbers(fault: Dict[str, Any]) -> List[Dict[str, str]]:
    """A fault's argument, as a list of numbers: none, or the one it takes."""
    argument = fault.get("argument", {})
    return [argument] if "least" in argument else []


def check_guide(report: Report, d: Description) -> None:
    options = {o["flag"]: o for o in d["options"]}
    shown = set()
    for row in blocks.rows(common.block(PAGE, "relay")):
        command = blocks.code(row[1])
        part = "%s, relay: %s" % (PAGE, command)
        words = shlex.split(command)
        given: List[Tuple[str, str]] = []
        at = 1
        while at < len(words):
            flag, equals, value = words[at].partition("=")
            if not equals and at + 1 < len(words):
                at += 1
                value = words[at]
            at += 1
            given.append((flag, value))
        flags = [flag for flag, _ in given]
        for flag, value in given:
            o = options.get(flag)
            if not report.check(part, o is not None, "%s is no option of the relay's" % flag):
                continue
            assert o is not None
            if o["takes"] == "fault":
                fault = next((f for f in d["faults"] if fits(value, f["value"], fault_numbers(f), d)),
                             None)
                report.check(part, fault is not None, "--then takes %s, not %s" % (o["rule"], value))
                if fault:
                    shown.add(fault["name"])
            else:
                numbers = o["numbers"] + ([o["timed"]] if "timed" in o else [])
                report.check(part, fits(value, o["value"], numbers, d, o.get("text")),
                             "%s takes %s, not %s" % (flag, o["rule"], value))
            if "needs" in o:
                report.check(part, "--" + o["needs"] in flags, "%s needs --%s" % (flag, o["needs"]))
            report.check(part, flags.count(flag) <= int(o.get("times", "1")),
                         "%s is given more than %s times" % (flag, o.get("times", "1")))
    for f in d["faults"]:
        report.check(PAGE + ", relay", f["name"] in shown, "no command shows the fault %s" % f["name"])


def check(report: Report, argv: List[str]) -> str:
    relay = common.program(argv, "python3 -m tests.docs.relay_options DOVREL-RELAY")
    d = describe(relay)
    asked = usage_flags(relay)
    found = sections()
    for name in ("SYNOPSIS", "OPTIONS", "JOURNAL"):
        if name not in found:
            raise common.Failure("the man page has no section %s" % name)
    check_flags(report, "synopsis", man_flags(found["SYNOPSIS"], False), forms(d, False), asked)
    check_flags(report, "options", man_flags(found["OPTIONS"], True), forms(d, True), asked)
    check_signals(report, d)
    check_records(report, found["JOURNAL"], d)
    check_guide(report, d)
    return ("the man page's %d options, %d faults, %d signals and %d records, and the relay "
            "commands of %s, are the relay's" % (len(d["options"]), len(d["faults"]),
                                                 len(d["signals"]), len(d["records"]), PAGE))


if __name__ == "__main__":
    raise SystemExit(common.main("docs_relay_options", check))
