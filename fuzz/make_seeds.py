"""Writes dovrel's edge-case inputs, one file each, into the folder given:

    python3 -m fuzz.make_seeds DIR

They seed the fuzzer and are the inputs run under valgrind's memcheck. The
commands, the white space, the category key and the line limit come from the
marked blocks of docs/protocol.md."""
import os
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


def main():
    if len(sys.argv) != 2:
        sys.exit("usage: python3 -m fuzz.make_seeds DIR")
    os.makedirs(sys.argv[1], exist_ok=True)
    for name, data in seeds():
        with open(os.path.join(sys.argv[1], name), "wb") as f:
            f.write(data)


if __name__ == "__main__":
    main()
