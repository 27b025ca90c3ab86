#!/usr/bin/env python3
"""The ad hoc code signatures of a universal macOS binary, read without a Mac.

    macho_signature.py check UNIVERSAL   every slice signed ad hoc: an
        embedded signature at the end of __LINKEDIT whose SHA-256 code
        directory's page hashes match the slice's bytes up to the signature
    macho_signature.py unsign THIN OUT   OUT is THIN as it was before its
        linker signed it: the signature and its load command taken off
"""
import hashlib
import struct
import sys
from pathlib import Path
from typing import List, Optional, Tuple

LC_SEGMENT_64 = 0x19
LC_CODE_SIGNATURE = 0x1D
FAT_MAGIC = 0xCAFEBABE
CSMAGIC_EMBEDDED_SIGNATURE = 0xFADE0CC0
CSMAGIC_CODEDIRECTORY = 0xFADE0C02
CS_ADHOC = 0x2
CS_HASHTYPE_SHA256 = 2
ARCHITECTURES = {0x01000007: "x86_64", 0x0100000C: "arm64"}


class SignatureError(Exception):
    pass


def commands(m: bytes) -> List[Tuple[int, int]]:
    """Each load command's type and offset, in order."""
    ncmds = struct.unpack_from("<I", m, 16)[0]
    found, at = [], 32
    for _ in range(ncmds):
        cmd, cmdsize = struct.unpack_from("<II", m, at)
        found.append((cmd, at))
        at += cmdsize
    return found


def linkedit(m: bytes) -> Optional[int]:
    """The offset of the __LINKEDIT segment's load command."""
    return next((at for cmd, at in commands(m)
                 if cmd == LC_SEGMENT_64 and m[at + 8:at + 24].rstrip(b"\0") == b"__LINKEDIT"),
                None)


def check_slice(arch: str, m: bytes) -> None:
    def need(condition: bool, what: str) -> None:
        if not condition:
            raise SignatureError("%s: %s" % (arch, what))

    signature = next((at for cmd, at in commands(m) if cmd == LC_CODE_SIGNATURE), None)
    need(signature is not None, "no LC_CODE_SIGNATURE")
    assert signature is not None
    sig_offset, sig_size = struct.unpack_from("<II", m, signature + 8)
    segment = linkedit(m)
    need(segment is not None, "no __LINKEDIT segment")
    assert segment is not None
    file_offset, file_size = struct.unpack_from("<QQ", m, segment + 40)
    need(file_offset <= sig_offset and sig_offset + sig_size <= file_offset + file_size <= len(m),
         "the signature lies outside __LINKEDIT or the slice")
    blob = m[sig_offset:sig_offset + sig_size]
    magic, _, nblobs = struct.unpack_from(">III", blob, 0)
    need(magic == CSMAGIC_EMBEDDED_SIGNATURE, "no embedded signature")
    directories = [off for j in range(nblobs)
                   for off in [struct.unpack_from(">II", blob, 12 + 8 * j)[1]]
                   if struct.unpack_from(">I", blob, off)[0] == CSMAGIC_CODEDIRECTORY]
    need(bool(directories), "no code directory")
    for cd in directories:
        (_, _, _, flags, hash_offset, _, _, slots, limit, hash_size, hash_type, _,
         page_log) = struct.unpack_from(">IIIIIIIIIBBBB", blob, cd)
        need(flags & CS_ADHOC != 0, "not an ad hoc signature")
        need(hash_type == CS_HASHTYPE_SHA256 and hash_size == 32, "the hashes are not SHA-256")
        need(limit == sig_offset, "the signed code ends at %d, not at the signature" % limit)
        page = 1 << page_log
        need(slots == (limit + page - 1) // page, "code slots do not cover the code")
        for k in range(slots):
            want = blob[cd + hash_offset + k * hash_size:][:hash_size]
            got = hashlib.sha256(m[k * page:min((k + 1) * page, limit)]).digest()
            need(got == want, "page %d does not match its signed hash" % k)


def check(path: Path) -> None:
    data = path.read_bytes()
    magic, count = struct.unpack_from(">II", data, 0)
    if magic != FAT_MAGIC:
        raise SignatureError("%s is not a universal binary" % path)
    for i in range(count):
        cputype, _, base, size, _ = struct.unpack_from(">iiIII", data, 8 + 20 * i)
        check_slice(ARCHITECTURES.get(cputype, hex(cputype)), data[base:base + size])


def unsign(path: Path, out: Path) -> None:
    m = bytearray(path.read_bytes())
    ncmds, sizeofcmds = struct.unpack_from("<II", m, 16)
    found = commands(m)
    segment = linkedit(m)
    cmd, signature = found[-1]
    if segment is None or cmd != LC_CODE_SIGNATURE:
        raise SignatureError("%s: the signature is not the last load command" % path)
    end = signature + struct.unpack_from("<I", m, signature + 4)[0]
    dataoff = struct.unpack_from("<I", m, signature + 8)[0]
    m[signature:end] = bytes(end - signature)
    struct.pack_into("<II", m, 16, ncmds - 1, sizeofcmds - (end - signature))
    struct.pack_into("<Q", m, segment + 48, dataoff - struct.unpack_from("<Q", m, segment + 40)[0])
    out.write_bytes(m[:dataoff])


def main(argv: List[str]) -> int:
    try:
        if len(argv) == 2 and argv[0] == "check":
            check(Path(argv[1]))
        elif len(argv) == 3 and argv[0] == "unsign":
            unsign(Path(argv[1]), Path(argv[2]))
        else:
            print(__doc__.strip(), file=sys.stderr)
            return 2
    except SignatureError as error:
        print("macho-check: %s" % error, file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
