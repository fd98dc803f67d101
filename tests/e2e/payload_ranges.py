#!/usr/bin/env python3
"""What a launcher took of a payload, read from nginx's access log (the "ranged" format of
tools/test_servers/servers.sh) on standard input.

  payload_ranges.py <payload.zip> <URL path of the payload> [entry name...]

Prints one line per request of that path: "<status> <range asked> sent=<body bytes> <entries>",
the entries being the ones whose local header and data lie wholly inside the bytes sent; then
"sent=<total> payload=<size> spans=<bytes of the named entries' headers and data>". With entry
names: exits 1 unless every request was a 206 for a closed range, every named entry was sent
whole, and the bytes sent exceed the named entries' spans by at most the launcher's coalescing gap
(64 KiB) between each two of them.
"""
import os
import re
import struct
import sys
import zipfile

GAP = 65536
LINE = re.compile(r'"GET (\S+) HTTP/[0-9.]+" (\d+) (\d+) .* range="([^"]*)"$')


def spans(path):
    """Each entry's name and the [first, end) bytes of its local header and data."""
    out = {}
    with open(path, "rb") as raw, zipfile.ZipFile(path) as z:
        for info in z.infolist():
            raw.seek(info.header_offset + 26)
            name_length, extra_length = struct.unpack("<HH", raw.read(4))
            first = info.header_offset
            out[info.filename] = (first, first + 30 + name_length + extra_length + info.compress_size)
    return out


def main():
    payload, url, wanted = sys.argv[1], sys.argv[2], sys.argv[3:]
    entries = spans(payload)
    size = os.path.getsize(payload)
    problems, sent_total, covered = [], 0, set()
    for line in sys.stdin:
        m = LINE.search(line.rstrip("\n"))
        if not m or m.group(1) != url:
            continue
        status, sent, asked = int(m.group(2)), int(m.group(3)), m.group(4)
        sent_total += sent
        inside = []
        r = re.fullmatch(r"bytes=(\d+)-(\d+)", asked)
        if status == 206 and r:
            first = int(r.group(1))
            end = first + sent
            inside = sorted(n for n, (a, b) in entries.items() if first <= a and b <= end)
            covered.update(inside)
        elif wanted:
            problems.append("not a 206 for a closed range: %s %s" % (status, asked or "-"))
        print("%d %s sent=%d %s" % (status, asked or "-", sent, " ".join(inside)))
    named = sum(entries[n][1] - entries[n][0] for n in wanted if n in entries)
    print("sent=%d payload=%d spans=%d" % (sent_total, size, named))
    for n in wanted:
        if n not in covered:
            problems.append("entry %s was not sent whole" % n)
    if wanted and sent_total > named + GAP * (len(wanted) - 1):
        problems.append("sent %d bytes for entries of %d" % (sent_total, named))
    for p in problems:
        print("problem: " + p)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
