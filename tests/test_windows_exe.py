"""The Windows builds are console exes, PE32 for Intel 80386 and PE32+ for
x86-64, that need no DLL beyond the system's own."""

import os
import struct
import unittest

import suite
from suite import options

SYSTEM_DLLS = {"kernel32.dll", "msvcrt.dll"}
# Machine and optional-header magic for each platform's exe.
FORMATS = {"windows": (0x14C, 0x10B, "PE32 for Intel 80386"),
           "windows-x64": (0x8664, 0x20B, "PE32+ for x86-64")}


def read_pe(path):
    """Machine, optional-header magic, subsystem and imported DLL names."""
    with open(path, "rb") as exe:
        data = exe.read()
    pe = struct.unpack_from("<I", data, 0x3C)[0]
    if data[pe:pe + 4] != b"PE\0\0":
        raise AssertionError("no PE signature")
    machine, sections, _, _, _, optional_size, _ = struct.unpack_from("<HHIIIHH", data, pe + 4)
    optional = pe + 24
    magic = struct.unpack_from("<H", data, optional)[0]
    subsystem = struct.unpack_from("<H", data, optional + 68)[0]
    directories = optional + (112 if magic == 0x20B else 96)  # PE32+ has wider fields before them
    import_rva = struct.unpack_from("<I", data, directories + 8)[0]  # data directory 1
    table = optional + optional_size
    section_list = [struct.unpack_from("<8sIIII", data, table + 40 * i) for i in range(sections)]

    def offset(rva):
        for _, virtual_size, address, raw_size, raw_offset in section_list:
            if address <= rva < address + max(virtual_size, raw_size):
                return rva - address + raw_offset
        raise AssertionError(f"RVA {rva:#x} is in no section")

    dlls, descriptor = [], offset(import_rva)
    while True:
        name_rva = struct.unpack_from("<5I", data, descriptor)[3]
        if name_rva == 0:
            break
        start = offset(name_rva)
        dlls.append(data[start:data.index(b"\0", start)].decode("ascii"))
        descriptor += 20
    return machine, magic, subsystem, dlls


class ExeFormat(unittest.TestCase):
    def test_console_exe_for_its_architecture(self):
        machine, magic, subsystem, _ = read_pe(options.exe)
        wanted_machine, wanted_magic, name = FORMATS[options.platform]
        self.assertEqual((machine, magic), (wanted_machine, wanted_magic), f"not {name}")
        self.assertEqual(subsystem, 3, "not the console subsystem")

    def test_imports_only_system_dlls(self):
        dlls = {name.lower() for name in read_pe(options.exe)[3]}
        self.assertIn("msvcrt.dll", dlls, "printf must be the C runtime's")
        self.assertLessEqual(dlls, SYSTEM_DLLS)
        beside = [name for name in os.listdir(os.path.dirname(options.exe)) if name.lower().endswith(".dll")]
        self.assertEqual(beside, [])


if __name__ == "__main__":
    suite.main()
