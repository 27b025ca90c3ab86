#!/usr/bin/env python3
"""What the npm and pip packers share, and what the package tests read.

- platforms(), archives(), this_machine(): from platforms.py, the one
  reader of the table of platforms.
- unpack(): a release archive, checked against SHA256SUMS, unpacked.
- answers(): the canned answers, cut from what the release binary writes.
- constants(): the protocol's other fixed texts, cut the same way, with the
  characters trimming removes (white_space(), from the README) and the line
  limit.
- texts(): the answers and the constants together, cut once for a release
  run; inputs(): what a packer starts from (its DIST, the unpacked archives
  and those texts).
- protocol(): the README's part for drivers, as a package README carries it.
- fill(): a template with each @NAME@ replaced; manifest(): a package.json
  template with its fields set.
- thin(): one architecture's program, cut from a universal binary.

For the shell scripts, `release/release.py files` prints what each archive
holds: a line a file, its name, its mode in octal and as `ls -l` shows it.
`release/release.py pack DIST` makes every package from DIST's archives:
it cuts the texts from the binary once and runs release/npm/pack and
release/pip/pack with them.
"""
import argparse
import hashlib
import json
import os
import re
import stat
import subprocess
import sys
import tarfile
import tempfile
from pathlib import Path

from platforms import Platform, archives, platforms, this_machine  # noqa: F401

ROOT = Path(__file__).resolve().parent.parent
# What each archive holds in its one folder, and each file's mode.
FILES = {"LICENSE": 0o644, "README.md": 0o644, "dovrel": 0o755, "dovrel.1": 0o644}

# Where an analysis reply's parts stand (the protocol section of the README).
JSON_BEGIN = b"\x1b[36m--- BEGIN ATTRIBUTION JSON ---\x1b[0m\n"
JSON_END = b"\n\x1b[36m--- END ATTRIBUTION JSON ---\x1b[0m\n"
CONTEXT_BEGIN = b"<<<FINAL_CTX_START>>>"
CONTEXT_END = b"<<<FINAL_CTX_END>>>"
REPLY_END = CONTEXT_END + b"\n> "
# One request for each answer, in this order.
REQUESTS = (("cpu", b"why is cpu high?\n"), ("latency", b"p99 is up, category=latency\n"))
# A line of this many bytes or more before its LF ends the session.
LINE_LIMIT = 65536
# The packers, each run alone or by `release.py pack`.
PACKERS = (ROOT / "release" / "npm" / "pack", ROOT / "release" / "pip" / "pack")
# One item of the README's white space list: a code point, or a range of them.
CODE_POINTS = r"U\+([0-9A-F]{4,6})(?: to U\+([0-9A-F]{4,6}))?"


class ReleaseError(Exception):
    pass


def version():
    return subprocess.run([str(ROOT / "tools" / "version")], check=True, capture_output=True,
                          text=True).stdout.strip()


def unpack(dist, archive, dest):
    """Checks DIST's archive of ARCHIVE against DIST/SHA256SUMS and that it
    holds the release files alone, unpacks it into DEST and returns the
    folder the files are in."""
    dist = Path(dist)
    top = "dovrel-%s-%s" % (version(), archive)
    path = dist / (top + ".tar.gz")
    if not path.is_file():
        raise ReleaseError("no %s (release/dist writes it)" % path)
    sums = dist / "SHA256SUMS"
    if not sums.is_file():
        raise ReleaseError("no %s" % sums)
    listed = [line.split("  ", 1)[0] for line in sums.read_text().splitlines()
              if line.endswith("  " + path.name)]
    if len(listed) != 1:
        raise ReleaseError("SHA256SUMS lists %s %d times" % (path.name, len(listed)))
    if hashlib.sha256(path.read_bytes()).hexdigest() != listed[0]:
        raise ReleaseError("%s does not match SHA256SUMS" % path.name)
    with tarfile.open(path) as tar:
        names = sorted(m.name.rstrip("/") for m in tar.getmembers() if m.name.rstrip("/") != top)
        expected = sorted(top + "/" + f for f in FILES)
        if names != expected:
            raise ReleaseError("%s holds %s, not %s" % (path.name, names, expected))
        tar.extractall(dest, filter="data") if hasattr(tarfile, "data_filter") else tar.extractall(dest)
    folder = Path(dest) / top
    if not os.access(folder / "dovrel", os.X_OK):
        raise ReleaseError("%s: dovrel is not executable" % path.name)
    return folder


def command(platform, binary):
    """The command that runs BINARY of PLATFORM here."""
    return platform.emulator + [str(binary)]


def cut(reply):
    """The attribution JSON and the context block of one analysis reply."""
    json_text = reply[reply.index(JSON_BEGIN) + len(JSON_BEGIN):reply.index(JSON_END)]
    context = reply[reply.index(CONTEXT_BEGIN):reply.rindex(CONTEXT_END) + len(CONTEXT_END)]
    return json_text, context


def answers(program):
    """Each answer's json, context and reply (all str), as the command
    PROGRAM writes them: {"cpu": {...}, "latency": {...}}."""
    done = subprocess.run(program, input=b"".join(r for _, r in REQUESTS), capture_output=True,
                          check=True, timeout=60)
    out = done.stdout
    if not out.startswith(b"> "):
        raise ReleaseError("%s did not start with the prompt marker" % program)
    found, at = {}, 2
    for name, _ in REQUESTS:
        end = out.index(REPLY_END, at) + len(REPLY_END)
        reply = out[at:end]
        json_text, context = cut(reply)
        json.loads(json_text)
        found[name] = {"json": json_text.decode(), "context": context.decode(),
                       "reply": reply.decode()}
        at = end
    if at != len(out):
        raise ReleaseError("%s wrote more than two replies" % program)
    return found


def white_space(readme=None):
    """The characters that trimming removes, in code point order, from the
    README's list of them, which the README check holds against the binary."""
    text = (readme or (ROOT / "README.md")).read_text()
    match = re.search(r"^<!-- checked: white space -->\n(.+?)\n\n", text, re.S | re.M)
    if match is None:
        raise ReleaseError("README.md lacks the white space list")
    points = set()
    for first, last in re.findall(CODE_POINTS, match.group(1)):
        points.update(range(int(first, 16), int(last or first, 16) + 1))
    left = re.sub(CODE_POINTS, "", match.group(1)).split()
    if not points or not set(left) <= {",", "and", "."}:
        raise ReleaseError("README.md's white space list is not a list of code points: %r"
                           % match.group(1))
    return [chr(c) for c in sorted(points)]


def session(program, data):
    """What PROGRAM writes to standard output and standard error for DATA."""
    done = subprocess.run(program, input=data, capture_output=True, check=True, timeout=60)
    return done.stdout, done.stderr


def lines(text):
    """TEXT as lines, each with its LF, or None if it does not end with LF."""
    found = re.findall(rb"[^\n]*\n", text)
    return found if b"".join(found) == text else None


def constants(program, readme=None):
    """The protocol's fixed texts as the command PROGRAM writes them, all
    str: banner, prompt, ack_reply (after a command), working_line,
    json_begin_line, json_end_line and context_heading_line (each line with
    its LF); white_space, a list of one-character str; line_limit, an int
    that PROGRAM is held to."""
    prompt, banner = session(program, b"")
    if not prompt or b"\n" in prompt or lines(banner) is None or len(lines(banner)) != 1:
        raise ReleaseError("%s did not start with one line on standard error and a prompt "
                           "marker on standard output" % program)
    out, err = session(program, b"/compact\n")
    ack_reply = out[len(prompt):]
    ack = lines(ack_reply[:-len(prompt)])
    if (err != banner or not out.startswith(prompt) or not ack_reply.endswith(prompt)
            or ack is None or len(ack) != 1 or b"\x1b" in ack[0]):
        raise ReleaseError("%s did not answer a command with one line and the prompt marker"
                           % program)
    # An analysis reply: two lines, the JSON and LF, two lines, the context
    # block and LF, the prompt marker; each line an escape sequence, its
    # text and the escape sequence that ends it. Both answers have the same.
    framing = set()
    replies = answers(program)
    for answer in replies.values():
        before, _, rest = answer["reply"].encode().partition(answer["json"].encode() + b"\n")
        between, _, after = rest.partition(answer["context"].encode() + b"\n")
        found = (lines(before) or []) + (lines(between) or [])
        if (len(found) != 4 or after != prompt
                or not all(re.fullmatch(rb"\x1b\[[0-9;]+m[^\x1b\n]+\x1b\[0m\n", f) for f in found)):
            raise ReleaseError("%s: an analysis reply is not framed as expected" % program)
        framing.add(tuple(found))
    if len(framing) != 1:
        raise ReleaseError("%s frames its two answers differently" % program)
    # The longest line is answered; a longer one ends the session unanswered.
    out, _ = session(program, b"x" * (LINE_LIMIT - 1) + b"\n" + b"x" * LINE_LIMIT + b"\n/compact\n")
    if out != prompt + replies["cpu"]["reply"].encode():
        raise ReleaseError("%s does not keep to the line limit of %d bytes" % (program, LINE_LIMIT))
    working, json_begin, json_end, context_heading = (f.decode() for f in framing.pop())
    return {"banner": banner.decode(), "prompt": prompt.decode(), "ack_reply": ack_reply.decode(),
            "working_line": working, "json_begin_line": json_begin, "json_end_line": json_end,
            "context_heading_line": context_heading, "white_space": white_space(readme),
            "line_limit": LINE_LIMIT}


def protocol(readme=None):
    """The README's sections from "The protocol, as a driver sees it" up to
    the next top-level one, without the comments that mark checked parts.
    Links may only point inside it, since a package carries no other file."""
    text = (readme or (ROOT / "README.md")).read_text()
    match = re.search(r"^## The protocol, as a driver sees it\n.*?(?=^## )", text, re.S | re.M)
    if match is None:
        raise ReleaseError("README.md lacks the section 'The protocol, as a driver sees it'")
    part = re.sub(r"<!-- [^>]* -->\n", "", match.group(0)).rstrip("\n") + "\n"
    anchors = {re.sub(r"[^\w\- ]", "", h.lower()).replace(" ", "-")
               for h in re.findall(r"^#+ (.+)$", part, re.M)}
    for target in re.findall(r"\]\(([^)]*)\)", part):
        if not target.startswith("#") or target[1:] not in anchors:
            raise ReleaseError("the protocol section links to %s, which a package lacks" % target)
    return part


def fill(template, **values):
    """TEMPLATE with each @NAME@ replaced by values[NAME]; a placeholder left
    without a value fails."""
    text = re.sub(r"@([A-Z_]+)@", lambda m: values.get(m.group(1), m.group(0)), template)
    left = sorted(set(re.findall(r"@[A-Z_]+@", text)))
    if left:
        raise ReleaseError("no value for " + " ".join(left))
    return text


def manifest(template, **fields):
    """The package.json TEMPLATE (a path) with FIELDS set, as JSON text
    indented as npm writes it. The template holds each field that is set
    here as null, in the place it keeps, and no other null."""
    data = json.loads(Path(template).read_text())
    unknown = sorted(set(fields) - {k for k, v in data.items() if v is None})
    if unknown:
        raise ReleaseError("%s has no null field %s" % (template, " ".join(unknown)))
    data.update(fields)
    unset = sorted(k for k, v in data.items() if v is None)
    if unset:
        raise ReleaseError("%s: no value for %s" % (template, " ".join(unset)))
    return json.dumps(data, indent=2) + "\n"


def thin(universal, arch, out):
    """Writes ARCH's program, cut from the universal binary UNIVERSAL, to
    OUT: the slice's bytes as they are, its signature with them."""
    subprocess.run(["llvm-lipo-14", "-thin", arch, str(universal), "-output", str(out)], check=True)


def texts(program):
    """What the packages carry that is cut from the command PROGRAM's
    output: {"answers": answers(), "constants": constants()}."""
    return {"answers": answers(program), "constants": constants(program)}


def inputs(name, doc, work):
    """Reads packer NAME's command line (DIST, and the texts that
    `release.py pack` cut) and returns what the packer starts from: DIST,
    its archives unpacked into WORK ({archive: folder}), this machine's
    platform, and the texts, read from the file given or else cut from
    this machine's binary."""
    parser = argparse.ArgumentParser(prog=name, description=doc)
    parser.add_argument("dist", nargs="?", default=str(ROOT / "dist"),
                        help="the release folder (default dist/)")
    parser.add_argument("--texts", help="the texts as `release.py pack` cut them, as JSON")
    args = parser.parse_args()
    dist = Path(args.dist).resolve()
    files = {a: unpack(dist, a, Path(work) / "archives") for a in archives()}
    here = this_machine()
    if args.texts:
        cut_texts = json.loads(Path(args.texts).read_text())
    else:
        cut_texts = texts(command(here, files[here.archive] / "dovrel"))
    return dist, files, here, cut_texts


def pack(dist):
    """Every package from DIST's archives, the texts cut once."""
    here = this_machine()
    with tempfile.TemporaryDirectory() as work:
        binary = unpack(dist, here.archive, work) / "dovrel"
        path = Path(work) / "texts.json"
        path.write_text(json.dumps(texts(command(here, binary))))
        for packer in PACKERS:
            subprocess.run([str(packer), str(dist), "--texts", str(path)], check=True)


if __name__ == "__main__":
    try:
        if sys.argv[1:] == ["files"]:
            for name, mode in sorted(FILES.items()):
                print(name, "%04o" % mode, stat.filemode(stat.S_IFREG | mode))
        elif len(sys.argv) == 3 and sys.argv[1] == "pack":
            pack(Path(sys.argv[2]).resolve())
        else:
            sys.exit("usage: release.py files | release.py pack DIST")
    except (ReleaseError, subprocess.CalledProcessError) as error:
        sys.exit("release: %s" % error)
