#!/usr/bin/env python3
"""Writes a test ZIP archive.

make_zip.py OUT METHOD NAME=FILE ...   (a NAME ending in "/" is a folder entry; FILE is then ignored)

METHOD: lzma (Python's zipfile), or store, zstd, xz for entries written by hand: a local
header, the data (the `zstd` / `xz` tool's output for those methods), then the central
directory and its end record. Names are written exactly as given.
"""
import struct
import subprocess
import sys
import zipfile
import zlib

METHODS = {"store": 0, "zstd": 93, "xz": 95}


def compress(method, data):
    if method == "store":
        return data
    tool = {"zstd": ["zstd", "-q", "-c", "-"], "xz": ["xz", "-q", "-c", "-"]}[method]
    return subprocess.run(tool, input=data, stdout=subprocess.PIPE, check=True).stdout


def entries(args):
    for arg in args:
        name, _, path = arg.partition("=")
        data = b"" if name.endswith("/") else open(path, "rb").read()
        yield name, data


def write_by_hand(out, method, items):
    body, central = bytearray(), bytearray()
    for name, data in items:
        raw = name.encode("utf-8")
        packed = compress(method, data) if data else b""
        code = METHODS[method] if data else 0
        crc = zlib.crc32(data) & 0xFFFFFFFF
        offset = len(body)
        body += struct.pack("<IHHHHHIIIHH", 0x04034B50, 63, 0x800, code, 0, 0x21, crc, len(packed),
                            len(data), len(raw), 0) + raw + packed
        central += struct.pack("<IHHHHHHIIIHHHHHII", 0x02014B50, 63, 63, 0x800, code, 0, 0x21, crc,
                               len(packed), len(data), len(raw), 0, 0, 0, 0, 0, offset) + raw
    end = struct.pack("<IHHHHIIH", 0x06054B50, 0, 0, len(items), len(items), len(central), len(body), 0)
    with open(out, "wb") as f:
        f.write(bytes(body + central + end))


def main():
    out, method, args = sys.argv[1], sys.argv[2], sys.argv[3:]
    items = list(entries(args))
    if method == "lzma":
        with zipfile.ZipFile(out, "w", compression=zipfile.ZIP_LZMA) as archive:
            for name, data in items:
                archive.writestr(zipfile.ZipInfo(name), data, compress_type=zipfile.ZIP_LZMA)
    else:
        write_by_hand(out, method, items)


if __name__ == "__main__":
    main()
