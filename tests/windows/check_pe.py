#!/usr/bin/python3
# SPDX-License-Identifier: MIT
"""Checks what ZorvaneAIFF.dll carries as a file: its export directory, the
DLLs it imports, and its resources (version information, string 101 and the
type library), and with MACHINE (i386 or amd64) the processor it is built
for. Prints one "ok"/"not ok" line per check; exits 1 on a failure.

usage: check_pe.py ZorvaneAIFF.dll [MACHINE]
"""
import struct
import sys

import pefile

RT_STRING = 6
RT_VERSION = 16
LANG_EN_US = 0x0409

EXPORTS = [(1, "Wave2Aiff"), (2, "AIFFRecorderStart"), (3, "AIFFRecorderStop")]

VERSION_STRINGS = {
    "CompanyName": "",
    "FileDescription": "ZorvaneAIFF DLL",
    "FileVersion": "1, 0, 0, 1",
    "InternalName": "ZorvaneAIFF",
    "LegalTrademarks": "",
    "OLESelfRegister": "",
    "OriginalFilename": "ZorvaneAIFF.DLL",
    "ProductName": "ZorvaneAIFF Dynamic Link Library",
    "ProductVersion": "1, 0, 0, 1",
}

VERSION_NUMBERS = {
    "FileVersionMS": 0x00010000,
    "FileVersionLS": 0x00000001,
    "ProductVersionMS": 0x00010000,
    "ProductVersionLS": 0x00000001,
    "FileOS": 0x00000004,  # VOS__WINDOWS32
    "FileType": 0x00000002,  # VFT_DLL
}

# What a DLL built with the compiler's runtime linked in may still import.
SYSTEM_DLLS = {"kernel32.dll", "msvcrt.dll", "winmm.dll", "user32.dll", "advapi32.dll"}

failures = 0


def check(name, got, want):
    global failures
    if got == want:
        print(f"ok {name}")
    else:
        failures += 1
        print(f"not ok {name}: got {got!r}, want {want!r}")


def resources(pe, type_key):
    """(id, language, bytes) of every resource of one type (an id or a name)."""
    found = []
    if not hasattr(pe, "DIRECTORY_ENTRY_RESOURCE"):
        return found
    for t in pe.DIRECTORY_ENTRY_RESOURCE.entries:
        key = str(t.name) if t.name is not None else t.id
        if key != type_key:
            continue
        for r in t.directory.entries:
            for lang in r.directory.entries:
                s = lang.data.struct
                found.append((r.id, lang.id, pe.get_data(s.OffsetToData, s.Size)))
    return found


def string_from_table(block, index):
    """The index-th counted UTF-16 string of a string-table block."""
    at = 0
    for i in range(16):
        (length,) = struct.unpack_from("<H", block, at)
        text = block[at + 2 : at + 2 + 2 * length].decode("utf-16-le")
        if i == index:
            return text
        at += 2 + 2 * length
    return None


def typelib_summary(data):
    """Name, version and number of types of an MSFT type library."""
    if data[:4] != b"MSFT":
        return None
    varflags, version = struct.unpack_from("<iI", data, 0x14)
    (types,) = struct.unpack_from("<i", data, 0x20)
    (name_offset,) = struct.unpack_from("<i", data, 0x38)
    seg_dir = 0x54 + (4 if varflags & 0x100 else 0) + 4 * types
    name_table, _ = struct.unpack_from("<ii", data, seg_dir + 7 * 16)
    at = name_table + name_offset
    length = data[at + 8]
    name = data[at + 12 : at + 12 + length].decode("ascii")
    return {"name": name, "version": (version & 0xFFFF, version >> 16), "types": types}


MACHINES = {"i386": 0x014C, "amd64": 0x8664}


def main(path, machine=None):
    pe = pefile.PE(path)
    if machine:
        check("built for " + machine, pe.FILE_HEADER.Machine, MACHINES[machine])

    exports = pe.DIRECTORY_ENTRY_EXPORT
    check("export directory module name", exports.name, b"ZORVANEAIFF.dll")
    got = sorted((e.ordinal, e.name.decode() if e.name else None) for e in exports.symbols)
    check("exports by ordinal and name, nothing else", got, EXPORTS)
    check("ordinal base", exports.struct.Base, 1)

    imported = sorted(i.dll.decode().lower() for i in pe.DIRECTORY_ENTRY_IMPORT)
    check("imports only system DLLs", [d for d in imported if d not in SYSTEM_DLLS], [])

    pe.parse_data_directories()
    fixed = pe.VS_FIXEDFILEINFO[0]
    check("version numbers", {k: getattr(fixed, k) for k in VERSION_NUMBERS}, VERSION_NUMBERS)
    tables, translations = {}, []
    for info in pe.FileInfo[0]:
        for table in getattr(info, "StringTable", []):
            tables[table.LangID.decode()] = {
                k.decode(): v.decode() for k, v in table.entries.items()
            }
        for var in getattr(info, "Var", []):
            translations.append(var.entry.get(b"Translation"))
    check("version string block", sorted(tables), ["040904B0"])
    check("version strings", tables.get("040904B0"), VERSION_STRINGS)
    check("version translation", translations, ["0x0409 0x04b0"])
    check("version resource language", [(i, l) for i, l, _ in resources(pe, RT_VERSION)],
          [(1, LANG_EN_US)])

    # String 101 is the sixth string of block 7 (ids 96 to 111).
    strings = {(i, l): d for i, l, d in resources(pe, RT_STRING)}
    check("string table blocks", sorted(strings), [(7, LANG_EN_US)])
    block = strings.get((7, LANG_EN_US), b"")
    check("string 101", string_from_table(block, 5) if block else None,
          "Windows sockets initialization failed.")
    check("no other strings",
          [string_from_table(block, i) for i in range(16) if i != 5] if block else None,
          [""] * 15)

    typelibs = resources(pe, "TYPELIB")
    check("type library resource id and language", [(i, l) for i, l, _ in typelibs],
          [(1, LANG_EN_US)])
    check("type library contents", typelib_summary(typelibs[0][2]) if typelibs else None,
          {"name": "ZorvaneAIFF", "version": (1, 0), "types": 0})
    return 1 if failures else 0


if __name__ == "__main__":
    if len(sys.argv) not in (2, 3) or sys.argv[2:] and sys.argv[2] not in MACHINES:
        sys.exit(__doc__)
    sys.exit(main(*sys.argv[1:]))
