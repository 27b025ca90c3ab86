"""What a dovrel program trims, found by asking it rather than from a list."""
from typing import Callable, Set


def trimmed(run: Callable[[bytes], bytes], command: bytes) -> Set[int]:
    """The code points of the Basic Multilingual Plane that the program trims.
    RUN takes a session's input and returns its standard output. Each
    character stands around COMMAND on a line of its own: a trimmed one gets
    COMMAND's own reply, a kept one the reply to a longer line. LF, which
    ends a line, counts as trimmed."""
    prompt = run(b"")
    ack = run(command + b"\n")[len(prompt):]
    kept = run(b"x" + command + b"\n")[len(prompt):]
    points = [c for c in range(0x10000) if c != 0x0A and not 0xD800 <= c <= 0xDFFF]
    out = run(b"".join(chr(c).encode() + command + chr(c).encode() + b"\n" for c in points))
    found, at = {0x0A}, len(prompt)
    for c in points:
        if out.startswith(ack, at):
            found.add(c)
            at += len(ack)
        elif out.startswith(kept, at):
            at += len(kept)
        else:
            raise ValueError("the reply to U+%04X around %r is neither" % (c, command))
    return found
