"""Writes the fuzzer's seeds, one file each, into the folder given:

    python3 -m fuzz.make_seeds DIR
    python3 -m fuzz.make_seeds --relay RELAY DIR DICTIONARY

The first writes dovrel's edge-case inputs. They seed the fuzzer and are the
inputs run under valgrind's memcheck. The commands, the white space, the
category key and the line limit come from the marked blocks of
docs/protocol.md.

The second writes the relay's cases, as fuzz/relay_case.cc reads them: a
line of options, the driver's bytes, then "%console%" and a LF, and the
console's. The options and their values' forms come from `RELAY --help`, the
replies' endings from docs/protocol.md. DICTIONARY gets the options' words
and the endings, for afl-fuzz -x."""
import json
import os
import re
import subprocess
import sys
from pathlib import Path

from tools import blocks

ROOT = Path(__file__).resolve().parent.parent

PAGE = ROOT / "docs" / "protocol.md"


def seeds():
    commands = [(blocks.code(text).encode(), how == "starts with it")
                for text, how in blocks.rows(blocks.block(PAGE, "command list"))]
    constants = {name: blocks.code(value) for name, value in blocks.rows(blocks.block(PAGE, "constants"))}
    key, limit = constants["category key"].encode(), int(constants["line limit"])
    # A LF would end the line.
    space = "".join(chr(c) for c in sorted(blocks.code_points(blocks.block(PAGE, "white space")))
                    if c != 0x0A).encode()
    command = next(text for text, prefix in commands if not prefix)
    prefixes = [text for text, prefix in commands if prefix]
    # Each command as a line that gets the command's reply, and lines that
    # come close: a prefix alone (trimmed, it lacks its end), more after an
    # exact command, a space doubled.
    matches, misses = [], []
    for text, prefix in commands:
        matches.append(text + b"x" if prefix else text)
        misses += [text] if prefix else [text + b"x", text + b" now"]
        if b" " in text.strip():
            misses.append(text.replace(b" ", b"  "))

    yield "empty", b""
    yield "plain", b"why is cpu high?\n"
    yield "latency", b"p99 up, " + key.upper() + b"\n"
    yield "commands", b"".join(line + b"\n" for line in matches + [prefixes[0].upper() + key])
    yield "near_misses", b"".join(line + b"\n" for line in misses)
    yield "blank_lines", b"\n \t\n\r\n\n"
    yield "crlf", command + b"\r\nhello\r\n" + key + b"\r\n"
    yield "no_final_lf", command + b"\nhello"
    yield "nul", b"\0\n" + command + b"\0\n" + key + b"\0\n"
    yield "invalid_utf8", b"\xff\xfe\n\xc2\n\xe2\x80\n\xf0\x9f\x98\n\xc0\xa0" + command + b"\n"
    yield "white_space", space + command + space + b"\n" + space + b"\n"
    yield "look_alikes", "\u200b".encode() + command + "\ufeff\n".encode()
    yield "longest_line", key + b"x" * (limit - 1 - len(key)) + b"\n" + command + b"\n"
    yield "too_long_line", command + b"\n" + b"x" * limit + b"\n" + command + b"\n"
    yield "too_long_by_cr", b"x" * (limit - 1) + b"\r\n"


# What the console's first byte asks of it (fuzz/relay_case.cc).
ONE_BYTE_WRITES, NO_WAITING, EXITS_3, ENDS_BY_TERM, LEAVES_EARLY = 1, 4, 8, 16, 32
SEPARATOR = b"%console%\n"
# A value for each placeholder of the relay's values: times short, so that a
# case takes milliseconds.
VALUES = {"MS": "2", "JITTER": "2", "BYTES": "7", "N": "1", "STATUS": "3", "NAME": "TERM",
          "FILE": "journal", "TEXT": "+", "F": "2"}


def relay_options(relay):
    """Each option RELAY --describe lists with its value, in each form it
    gives: an optional part left out and given, each of its choices (between
    "|"), and each fault."""
    described = json.loads(subprocess.run([relay, "--describe"], check=True, capture_output=True,
                                          text=True).stdout)
    forms = []
    for option in described["options"]:
        values = ([fault["value"] for fault in described["faults"]]
                  if option["takes"] == "fault" else [option["value"]])
        for value in values:
            optional = re.search(r"\[(.*?)\]", value)
            short = re.sub(r"\[.*?\]", "", value)
            choices = optional.group(1).split("|") if optional else [""]
            for form in dict.fromkeys([short] + [short + choice for choice in choices]):
                forms.append((option["flag"], re.sub(r"[A-Z]+", lambda m: VALUES[m.group(0)], form)))
    if not forms:
        sys.exit("make_seeds: %s --describe names no option" % relay)
    return forms


def endings():
    """The replies' endings, prompt's first, from the endings table."""
    found = []
    for row in blocks.rows(blocks.block(PAGE, "endings")):
        found.append("".join("\n" if part == "LF" else part.strip("`")
                             for part in re.findall(r"`[^`]+`|LF", row[-1])).encode())
    return sorted(found, key=len)


def relay_seeds(relay):
    commands = [blocks.code(text).encode() for text, how in blocks.rows(blocks.block(PAGE, "command list"))
                if how != "starts with it"]
    prompt, ack, analysis = endings()
    driver = commands[0] + b"\nwhy?\n\n"
    console = prompt + ack + b"analysis " + analysis + prompt
    forms = relay_options(relay)
    faults = [value for name, value in forms if name == "--then"]
    lone = [(name, value) for name, value in forms if name not in ("--at", "--then")]
    ats = [value for name, value in forms if name == "--at"]

    def case(options, flags=0, lines=driver, out=console):
        return options.encode() + b"\n" + lines + SEPARATOR + bytes([flags]) + out

    yield "in_place", case("")
    for name, value in lone:
        yield "%s_%s" % (name[2:], value), case("%s %s" % (name, value))
    yield "latency_with_equals", case("--latency=1:2 --seed=9")
    for i, fault in enumerate(faults):
        yield "fault_%d_%s" % (i, fault.split(":")[0]), case("--at %s --then %s" % (ats[i % len(ats)], fault))
    yield "help", case("--help")
    yield "at_without_then", case("--at 1")
    # Consoles that behave unlike dovrel, with the relay passing the bytes on.
    shaped = "--slice 7:1 --journal journal"
    for name, flags in [("one_byte_writes", ONE_BYTE_WRITES), ("no_waiting", NO_WAITING),
                        ("exits_3", EXITS_3), ("ends_by_term", ENDS_BY_TERM),
                        ("leaves_early", LEAVES_EARLY)]:
        yield "console_" + name, case(shaped, flags)
    yield "console_without_prompt", case(shaped, out=b"no marker at all")
    yield "many_lines", case("--latency 1 --journal journal", lines=b"\n" * 100, out=prompt * 101)
    yield "last_line_without_lf", case("--journal journal", lines=b"/clear\nwhy?")
    yield "bytes_not_utf8", case("--journal journal", lines=b"\xff\x00a\n\xc3\n", out=prompt * 3)


def dictionary(relay):
    forms = relay_options(relay)
    # The options, and the words of --then's values.
    words = {name for name, _ in forms}
    words |= {re.match(r"[a-z]*:?", value).group(0) for name, value in forms if name == "--then"}
    words |= {e.decode() for e in endings()} | {SEPARATOR.decode()}
    escaped = (w.replace("\\", "\\\\").replace('"', '\\"').replace("\n", "\\x0a") for w in words)
    return "".join('"%s"\n' % w for w in sorted(escaped))


def write(folder, made):
    os.makedirs(folder, exist_ok=True)
    for name, data in made:
        with open(os.path.join(folder, name.replace("/", "_").replace(":", "_")), "wb") as f:
            f.write(data)


def main():
    if len(sys.argv) == 5 and sys.argv[1] == "--relay":
        write(sys.argv[3], relay_seeds(sys.argv[2]))
        with open(sys.argv[4], "w") as f:
            f.write(dictionary(sys.argv[2]))
    elif len(sys.argv) == 2:
        write(sys.argv[1], seeds())
    else:
        sys.exit("usage: python3 -m fuzz.make_seeds DIR\n"
                 "       python3 -m fuzz.make_seeds --relay RELAY DIR DICTIONARY")


if __name__ == "__main__":
    main()
