"""Reads a Windows program file (PE) as far as the tests need: its resources."""

import struct


class PortableExecutable:
    """The part of a Windows program file that the tests read: its resources."""

    def __init__(self, path):
        with open(path, "rb") as file:
            self.data = file.read()
        header = struct.unpack_from("<I", self.data, 0x3C)[0]
        if self.data[header:header + 4] != b"PE\0\0":
            raise AssertionError(f"{path} is not a PE file")
        sections, optional_size = struct.unpack_from("<H12xH", self.data, header + 6)
        optional = header + 24
        directories = optional + (112 if struct.unpack_from("<H", self.data, optional)[0] == 0x20B else 96)
        self.directories = [struct.unpack_from("<II", self.data, directories + 8 * i) for i in range(3)]
        self.sections = [struct.unpack_from("<8xIIII", self.data, optional + optional_size + 40 * i)
                         for i in range(sections)]  # size, rva, raw size, raw offset

    def offset(self, rva):
        for size, start, raw_size, raw in self.sections:
            if start <= rva < start + max(size, raw_size):
                return raw + rva - start
        raise AssertionError(f"RVA {rva:#x} lies in no section")

    def resource(self, kind, name):
        """The bytes of a resource given by numeric type and name, in its first language."""
        root = self.offset(self.directories[2][0])
        entry = root
        for wanted in (kind, name, None):
            named, numbered = struct.unpack_from("<12xHH", self.data, entry)
            entries = [struct.unpack_from("<II", self.data, entry + 16 + 8 * i) for i in range(named + numbered)]
            found = [target for key, target in entries if wanted is None or key == wanted]
            if not found:
                raise AssertionError(f"no resource {kind}/{name}")
            entry = root + (found[0] & 0x7FFFFFFF)
        rva, size = struct.unpack_from("<II", self.data, entry)
        return self.data[self.offset(rva):self.offset(rva) + size]
