#!/usr/bin/env python3
"""The macOS release's Mach-O files, read and signed without a Mac.

    release/macho.py sign FILE         signs a thin x86_64 or arm64 executable
        ad hoc, in place, as Zig's linker signs its arm64 output; a file
        already signed is left as it is
    release/macho.py check FILE        every slice of FILE (universal or thin)
        is signed ad hoc, and its signature matches its bytes
    release/macho.py unsign THIN OUT   OUT is THIN as it was before its linker
        signed it: the signature and its load command taken off

Zig 0.11 signs arm64 output alone and takes no flag to sign more, and Apple
silicon runs nothing unsigned. The signature made here is the one Zig makes:
one SHA-256 code directory over the machine's pages, named after the file
and marked linker-signed, at the end of __LINKEDIT. Its bytes depend on the
file's alone.

From Python: slices(data), check_slice(arch, data), sign(data), unsign(data).
"""
import hashlib
import struct
import sys
from pathlib import Path
from typing import Dict, List, Optional, Tuple

FAT_MAGIC = 0xCAFEBABE
MH_MAGIC_64 = 0xFEEDFACF
MH_EXECUTE = 2
LC_SEGMENT_64 = 0x19
LC_CODE_SIGNATURE = 0x1D
CSMAGIC_EMBEDDED_SIGNATURE = 0xFADE0CC0
CSMAGIC_CODEDIRECTORY = 0xFADE0C02
CSSLOT_CODEDIRECTORY = 0
CS_ADHOC = 0x2
CS_LINKER_SIGNED = 0x20000
CS_HASHTYPE_SHA256 = 2
CS_EXECSEG_MAIN_BINARY = 0x1
CODE_DIRECTORY_VERSION = 0x20400  # the first with the executable segment
CODE_DIRECTORY_HEADER = ">9I4B4I4Q"
HASH_SIZE = hashlib.sha256().digest_size
# Each CPU type: the architecture's name and the log2 of its page size.
ARCHITECTURES = {0x01000007: ("x86_64", 12), 0x0100000C: ("arm64", 14)}


class MachOError(Exception):
    pass


class SignatureError(MachOError):
    pass


def align(n: int, to: int) -> int:
    return (n + to - 1) // to * to


class Thin:
    """A thin 64-bit Mach-O file's header and load commands."""

    def __init__(self, data: bytes):
        if len(data) < 32:
            raise MachOError("not a Mach-O file")
        magic, cputype, _, self.filetype, self.ncmds, self.sizeofcmds = struct.unpack_from(
            "<6I", data, 0)
        if magic != MH_MAGIC_64 or cputype not in ARCHITECTURES:
            raise MachOError("not a thin x86_64 or arm64 Mach-O file")
        self.arch, self.page_log = ARCHITECTURES[cputype]
        self.commands: List[Tuple[int, int]] = []  # each command's type and offset
        at = 32
        for _ in range(self.ncmds):
            if at + 8 > len(data):
                raise MachOError("the load commands run past the end of the file")
            cmd, cmdsize = struct.unpack_from("<II", data, at)
            self.commands.append((cmd, at))
            at += cmdsize
        self.end = at  # where the load commands end
        self.segments = {bytes(data[off + 8:off + 24]).rstrip(b"\0").decode(): off
                         for cmd, off in self.commands if cmd == LC_SEGMENT_64}

    def command(self, kind: int) -> Optional[int]:
        """The offset of the first load command of this KIND."""
        return next((at for cmd, at in self.commands if cmd == kind), None)


def slices(data: bytes) -> Dict[str, bytes]:
    """Each architecture's slice of a universal binary, by name ("x86_64",
    "arm64"); a thin file is its one slice."""
    if len(data) < 8 or struct.unpack_from(">I", data, 0)[0] != FAT_MAGIC:
        return {Thin(data).arch: data}
    found: Dict[str, bytes] = {}
    count = struct.unpack_from(">I", data, 4)[0]
    if 8 + 20 * count > len(data):
        raise MachOError("the universal header runs past the end of the file")
    for i in range(count):
        cputype, _, offset, size, _ = struct.unpack_from(">iiIII", data, 8 + 20 * i)
        if cputype not in ARCHITECTURES:
            raise MachOError("a slice for CPU type %#x, neither x86_64 nor arm64" % cputype)
        arch = ARCHITECTURES[cputype][0]
        if arch in found or offset + size > len(data):
            raise MachOError("the %s slice is twice there or lies outside the file" % arch)
        found[arch] = data[offset:offset + size]
    return found


def check_slice(arch: str, data: bytes) -> None:
    """Checks that DATA is ARCH's thin file, signed ad hoc: an embedded
    signature inside __LINKEDIT whose SHA-256 code directories' page hashes
    match the bytes up to the signature."""
    try:
        thin = Thin(data)
        if thin.arch != arch:
            raise MachOError("the slice is for %s" % thin.arch)
        check_signature(thin, data)
    except struct.error:
        raise SignatureError("%s: the signature runs past the end of the file" % arch) from None
    except MachOError as error:
        raise SignatureError("%s: %s" % (arch, error)) from None


def need(condition: bool, what: str) -> None:
    if not condition:
        raise MachOError(what)


def check_signature(thin: Thin, data: bytes) -> None:
    signature = thin.command(LC_CODE_SIGNATURE)
    need(signature is not None, "no LC_CODE_SIGNATURE")
    assert signature is not None
    sig_offset, sig_size = struct.unpack_from("<II", data, signature + 8)
    need("__LINKEDIT" in thin.segments, "no __LINKEDIT segment")
    file_offset, file_size = struct.unpack_from("<QQ", data, thin.segments["__LINKEDIT"] + 40)
    need(file_offset <= sig_offset and sig_offset + sig_size <= file_offset + file_size <= len(data),
         "the signature lies outside __LINKEDIT or the slice")
    blob = data[sig_offset:sig_offset + sig_size]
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
        need(hash_type == CS_HASHTYPE_SHA256 and hash_size == HASH_SIZE,
             "the hashes are not SHA-256")
        need(limit == sig_offset, "the signed code ends at %d, not at the signature" % limit)
        page = 1 << page_log
        need(slots == (limit + page - 1) // page, "code slots do not cover the code")
        for k in range(slots):
            want = blob[cd + hash_offset + k * hash_size:][:hash_size]
            got = hashlib.sha256(data[k * page:min((k + 1) * page, limit)]).digest()
            need(got == want, "page %d does not match its signed hash" % k)


def sign(data: bytes, name: str = "dovrel") -> bytes:
    """DATA, a thin executable, signed ad hoc under the identifier NAME (the
    file's name, as Zig gives it); DATA itself if it is signed already."""
    thin = Thin(data)
    if thin.command(LC_CODE_SIGNATURE) is not None:
        return data
    if "__TEXT" not in thin.segments or "__LINKEDIT" not in thin.segments:
        raise MachOError("no __TEXT or no __LINKEDIT segment")
    first_section = len(data)
    for at in thin.segments.values():
        for i in range(struct.unpack_from("<I", data, at + 64)[0]):
            offset = struct.unpack_from("<I", data, at + 72 + 80 * i + 48)[0]
            if offset:
                first_section = min(first_section, offset)
    if thin.end + 16 > first_section or any(data[thin.end:thin.end + 16]):
        raise MachOError("no room for one more load command")
    linkedit = thin.segments["__LINKEDIT"]
    vmsize, fileoff, filesize = struct.unpack_from("<3Q", data, linkedit + 32)
    if fileoff + filesize != len(data):
        raise MachOError("the file does not end with __LINKEDIT")
    text = struct.unpack_from("<2Q", data, thin.segments["__TEXT"] + 40)

    identifier = name.encode() + b"\0"
    page = 1 << thin.page_log
    dataoff = align(len(data), 16)
    slots = (dataoff + page - 1) // page
    hash_offset = struct.calcsize(CODE_DIRECTORY_HEADER) + len(identifier)
    directory_size = hash_offset + slots * HASH_SIZE
    blob_size = 12 + 8 + directory_size
    datasize = align(blob_size, 8)

    # The load commands are signed too: change them before hashing.
    m = bytearray(data) + bytes(dataoff - len(data))
    struct.pack_into("<II", m, 16, thin.ncmds + 1, thin.sizeofcmds + 16)
    struct.pack_into("<4I", m, thin.end, LC_CODE_SIGNATURE, 16, dataoff, datasize)
    filesize = dataoff + datasize - fileoff
    vmsize = max(vmsize, align(filesize, page))
    struct.pack_into("<3Q", m, linkedit + 32, vmsize, fileoff, filesize)

    flags = CS_EXECSEG_MAIN_BINARY if thin.filetype == MH_EXECUTE else 0
    directory = struct.pack(
        CODE_DIRECTORY_HEADER, CSMAGIC_CODEDIRECTORY, directory_size,
        CODE_DIRECTORY_VERSION, CS_ADHOC | CS_LINKER_SIGNED, hash_offset,
        struct.calcsize(CODE_DIRECTORY_HEADER), 0, slots, dataoff,
        HASH_SIZE, CS_HASHTYPE_SHA256, 0, thin.page_log, 0, 0, 0, 0, 0, *text, flags)
    directory += identifier
    for i in range(slots):
        directory += hashlib.sha256(m[i * page:min((i + 1) * page, dataoff)]).digest()
    blob = struct.pack(">5I", CSMAGIC_EMBEDDED_SIGNATURE, blob_size, 1,
                       CSSLOT_CODEDIRECTORY, 20) + directory
    return bytes(m + blob + bytes(datasize - blob_size))


def unsign(data: bytes) -> bytes:
    """DATA, a thin signed file, as it was before its linker signed it."""
    thin = Thin(data)
    if "__LINKEDIT" not in thin.segments or not thin.commands:
        raise MachOError("no __LINKEDIT segment or no load command")
    cmd, signature = thin.commands[-1]
    if cmd != LC_CODE_SIGNATURE:
        raise MachOError("the signature is not the last load command")
    m = bytearray(data)
    end = signature + struct.unpack_from("<I", m, signature + 4)[0]
    dataoff = struct.unpack_from("<I", m, signature + 8)[0]
    m[signature:end] = bytes(end - signature)
    struct.pack_into("<II", m, 16, thin.ncmds - 1, thin.sizeofcmds - (end - signature))
    linkedit = thin.segments["__LINKEDIT"]
    struct.pack_into("<Q", m, linkedit + 48, dataoff - struct.unpack_from("<Q", m, linkedit + 40)[0])
    return bytes(m[:dataoff])


def main(argv: List[str]) -> int:
    if len(argv) == 2 and argv[0] == "sign":
        path = Path(argv[1])
        data = path.read_bytes()
        signed = sign(data, path.name)
        if signed != data:
            path.write_bytes(signed)
    elif len(argv) == 2 and argv[0] == "check":
        for arch, data in slices(Path(argv[1]).read_bytes()).items():
            check_slice(arch, data)
    elif len(argv) == 3 and argv[0] == "unsign":
        Path(argv[2]).write_bytes(unsign(Path(argv[1]).read_bytes()))
    else:
        print(__doc__.strip(), file=sys.stderr)
        return 2
    return 0


if __name__ == "__main__":
    try:
        sys.exit(main(sys.argv[1:]))
    except MachOError as error:
        sys.exit("macho: %s: %s" % (sys.argv[2], error))
