#!/usr/bin/env python3
"""The previous release's programs for the release command.

unpack PREVIOUS DIR: PREVIOUS is the folder of the previous release (holding exactly one payload,
V.zip) or that payload itself; its files are written below DIR.

same-unsigned A B: exit 0 when the programs A and B are the same once their Authenticode
signatures are gone. A is a previous program with its signature removed (osslsigncode
remove-signature), B one of the image, never signed. Removing a signature leaves two traces that
say nothing about the program: the PE checksum field, which signing filled in, and up to seven
zero bytes that aligned the signature's table. Everything else must be equal.
"""
import pathlib
import re
import struct
import sys
import zipfile


def unpack(previous: pathlib.Path, out: pathlib.Path) -> None:
    if previous.is_dir():
        payloads = [p for p in previous.iterdir() if re.fullmatch(r"\d+\.\d+\.\d+\.zip", p.name)]
        if len(payloads) != 1:
            sys.exit(f"{previous} must hold exactly one payload V.zip, not {len(payloads)}")
        previous = payloads[0]
    with zipfile.ZipFile(previous) as archive:
        for info in archive.infolist():
            parts = pathlib.PurePosixPath(info.filename).parts
            if info.is_dir() or not parts or ".." in parts or info.filename.startswith("/"):
                continue
            target = out.joinpath(*parts)
            target.parent.mkdir(parents=True, exist_ok=True)
            target.write_bytes(archive.read(info))


def without_checksum(data: bytes) -> bytes:
    if len(data) < 0x40 or data[:2] != b"MZ":
        return data
    pe = struct.unpack_from("<I", data, 0x3C)[0]
    at = pe + 4 + 20 + 64  # signature, file header, then the optional header's CheckSum
    if at + 4 > len(data) or data[pe : pe + 4] != b"PE\0\0":
        return data
    return data[:at] + b"\0\0\0\0" + data[at + 4 :]


def same_unsigned(a: pathlib.Path, b: pathlib.Path) -> bool:
    left, right = without_checksum(a.read_bytes()), without_checksum(b.read_bytes())
    if len(left) < len(right):
        return False
    padding = left[len(right) :]
    return len(padding) <= 7 and padding.count(0) == len(padding) and left[: len(right)] == right


def main() -> None:
    if len(sys.argv) == 4 and sys.argv[1] == "unpack":
        unpack(pathlib.Path(sys.argv[2]), pathlib.Path(sys.argv[3]))
    elif len(sys.argv) == 4 and sys.argv[1] == "same-unsigned":
        sys.exit(0 if same_unsigned(pathlib.Path(sys.argv[2]), pathlib.Path(sys.argv[3])) else 1)
    else:
        sys.exit("usage: previous_release.py unpack PREVIOUS DIR | same-unsigned A B")


if __name__ == "__main__":
    main()
