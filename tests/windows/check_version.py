#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Checks the version resource of a PE file (DLL or EXE), read from the file itself.

  check_version.py FILE VERSION

The resource must hold VS_VERSION_INFO with a fixed file and product version of VERSION (x.y.z,
fourth part 0), and the strings FileVersion and ProductVersion VERSION, ProductName Norvad-Tessal
and OriginalFilename the file's own name.
"""
import os
import struct
import sys

RT_VERSION = 16


def fail(message):
    sys.exit(f"FAIL: {os.path.basename(sys.argv[1])}: {message}")


def resource_section(data):
    pe = struct.unpack_from("<I", data, 0x3C)[0]
    if data[pe:pe + 4] != b"PE\0\0":
        fail("not a PE file")
    sections, optional_size = struct.unpack_from("<H12xH", data, pe + 6)
    optional = pe + 24
    magic = struct.unpack_from("<H", data, optional)[0]
    directories = optional + (96 if magic == 0x10B else 112)
    rva, size = struct.unpack_from("<II", data, directories + 2 * 8)
    if not rva:
        fail("no resources")
    table = optional + optional_size
    for i in range(sections):
        vsize, vaddr, raw_size, raw_ptr = struct.unpack_from("<IIII", data, table + 40 * i + 8)
        if vaddr <= rva < vaddr + max(vsize, raw_size):
            return rva, raw_ptr - vaddr  # file offset = rva + delta
    fail("the resource directory lies in no section")


def version_blob(data):
    root, delta = resource_section(data)

    def entries(rva):
        off = rva + delta
        named, ids = struct.unpack_from("<12xHH", data, off)
        for i in range(named + ids):
            name, target = struct.unpack_from("<II", data, off + 16 + 8 * i)
            yield name, target

    def first_leaf(target):
        while target & 0x80000000:
            target = next(entries(root + (target & 0x7FFFFFFF)))[1]
        data_rva, size = struct.unpack_from("<II", data, root + target + delta)
        return data[data_rva + delta:data_rva + delta + size]

    for name, target in entries(root):
        if name == RT_VERSION:
            return first_leaf(target)
    fail("no version resource (RT_VERSION)")


def parse_block(blob, off):
    """One version block: (key, value bytes, children, end)."""
    length, value_length, kind = struct.unpack_from("<HHH", blob, off)
    end = off + length
    p = off + 6
    key_end = p
    while blob[key_end:key_end + 2] != b"\0\0":
        key_end += 2
    key = blob[p:key_end].decode("utf-16-le")
    p = (key_end + 2 + 3) & ~3
    value_size = value_length * 2 if kind == 1 else value_length
    value = blob[p:p + value_size]
    p = (p + value_size + 3) & ~3
    children = []
    while p < end:
        child = parse_block(blob, p)
        children.append(child)
        p = (child[3] + 3) & ~3
    return key, value, children, end


def main():
    if len(sys.argv) != 3:
        sys.exit(__doc__)
    path, version = sys.argv[1], sys.argv[2]
    with open(path, "rb") as f:
        data = f.read()
    key, fixed, children, _ = parse_block(version_blob(data), 0)
    if key != "VS_VERSION_INFO" or len(fixed) < 52:
        fail(f"version resource without fixed information ({key})")
    signature, _, file_ms, file_ls, prod_ms, prod_ls = struct.unpack_from("<6I", fixed)
    if signature != 0xFEEF04BD:
        fail("bad VS_FIXEDFILEINFO signature")
    parts = [int(x) for x in version.split(".")] + [0]
    want_ms, want_ls = parts[0] << 16 | parts[1], parts[2] << 16 | parts[3]
    for what, ms, ls in (("file", file_ms, file_ls), ("product", prod_ms, prod_ls)):
        if (ms, ls) != (want_ms, want_ls):
            fail(f"fixed {what} version {ms >> 16}.{ms & 0xFFFF}.{ls >> 16}.{ls & 0xFFFF}, "
                 f"not {version}.0")
    strings = {}
    for child in children:
        if child[0] == "StringFileInfo":
            for table in child[2]:
                for k, v, _, _ in table[2]:
                    strings[k] = v.decode("utf-16-le").rstrip("\0")
    want = {"FileVersion": version, "ProductVersion": version, "ProductName": "Norvad-Tessal",
            "OriginalFilename": os.path.basename(path)}
    for k, v in want.items():
        if strings.get(k) != v:
            fail(f"string {k} is {strings.get(k)!r}, not {v!r}")
    print(f"{os.path.basename(path)}: version {version}, "
          f"{strings.get('FileDescription', '')!r}")


if __name__ == "__main__":
    main()
