#!/usr/bin/env python3
"""Looks at an install tree after a launcher run and says whether it is consistent.

  install_check.py <install dir> <install dir as Windows path> [--hosts-before N] [--pointer V]
                   [--promoted] [--describe]

Prints one summary line (what the run started, the pointer, the versions under app, what is left
in staging, the log's codes), then one line per problem; exits 1 when there is a problem.
--describe only prints the summary. Checks: the pointer and the state parse; the pointer names a
complete version; every version folder under app is complete; staging is empty; no ".tmp" file is
left anywhere; the log is UTF-8 with well-formed lines. --hosts-before N: exactly one app host was
started after the first N records, from a complete version. --pointer V: the pointer names V.
--promoted: the root launcher is the pointed version's copy.
"""
import json
import os
import re
import sys

VERSION = re.compile(r"^(0|[1-9][0-9]{0,5})\.(0|[1-9][0-9]{0,5})\.(0|[1-9][0-9]{0,5})$")
LOG_LINE = re.compile(r"^[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9:.]+Z [A-Z_]+( .*)?$")


def read(path, cap=None):
    with open(path, "rb") as f:
        return f.read() if cap is None else f.read(cap + 1)


def complete(root, name):
    d = os.path.join(root, "app", name)
    try:
        doc = json.loads(read(os.path.join(d, "version.json"), 4096).decode("utf-8"))
    except (OSError, ValueError):
        return False
    return (os.path.isfile(os.path.join(d, "varnel2.exe")) and isinstance(doc, dict)
            and doc.get("version") == name)


def main():
    args = sys.argv[1:]
    root, root_win = args[0], args[1]
    opts = args[2:]
    hosts_before = int(opts[opts.index("--hosts-before") + 1]) if "--hosts-before" in opts else None
    want_pointer = opts[opts.index("--pointer") + 1] if "--pointer" in opts else None
    problems = []
    summary = []

    if hosts_before is not None:
        try:
            records = [json.loads(l) for l in read(os.path.join(root, "hosts.jsonl")).decode().splitlines() if l]
        except OSError:
            records = []
        fresh = records[hosts_before:]
        if len(fresh) != 1:
            problems.append("%d app hosts started, expected 1" % len(fresh))
        for rec in fresh:
            prefix = (root_win + "\\app\\").lower()
            exe = rec.get("exe", "")
            parts = exe[len(prefix):].split("\\") if exe.lower().startswith(prefix) else []
            if len(parts) != 2 or parts[1].lower() != "varnel2.exe":
                problems.append("app host started from " + exe)
                continue
            summary.append("started=" + parts[0])
            if not complete(root, parts[0]):
                problems.append("started version %s is not complete" % parts[0])

    pointer = None
    try:
        raw = read(os.path.join(root, "updater", "current.json"), 4096)
        doc = json.loads(raw.decode("utf-8"))
        prev = doc.get("previousVersion")
        if (len(raw) > 4096 or doc.get("schema") != 1 or not VERSION.match(str(doc.get("version")))
                or not (prev is None or VERSION.match(str(prev)))):
            problems.append("pointer malformed: %r" % raw)
        else:
            pointer = doc["version"]
            summary.append("pointer=%s|%s" % (pointer, prev or ""))
            if not complete(root, pointer):
                problems.append("pointer names %s, which is not complete" % pointer)
    except (OSError, ValueError) as e:
        problems.append("pointer unreadable: %s" % e)
    if want_pointer and pointer != want_pointer:
        problems.append("pointer on %s, expected %s" % (pointer, want_pointer))

    versions = []
    if os.path.isdir(os.path.join(root, "app")):
        for name in sorted(os.listdir(os.path.join(root, "app"))):
            if VERSION.match(name):
                versions.append(name)
                if not complete(root, name):
                    problems.append("version folder %s is incomplete" % name)
    summary.append("app=" + ",".join(versions))

    staging = os.path.join(root, "updater", "staging")
    left = []
    if os.path.isdir(staging):
        for dirpath, dirnames, filenames in os.walk(staging):
            for n in filenames:
                rel = os.path.relpath(os.path.join(dirpath, n), staging)
                left.append("%s(%d)" % (rel, os.path.getsize(os.path.join(dirpath, n))))
        if os.listdir(staging):
            problems.append("staging not empty: " + " ".join(os.listdir(staging)))
    if left:
        summary.append("staging=" + " ".join(sorted(left)[:4]) + (" ..." if len(left) > 4 else ""))

    for dirpath, dirnames, filenames in os.walk(root):
        for n in filenames:
            if n.endswith(".tmp"):
                problems.append("left behind: " + os.path.relpath(os.path.join(dirpath, n), root))

    state = os.path.join(root, "updater", "state.json")
    if os.path.exists(state):
        try:
            if not isinstance(json.loads(read(state, 65536).decode("utf-8")), dict):
                problems.append("state is not an object")
        except (OSError, ValueError) as e:
            problems.append("state unreadable: %s" % e)

    log = os.path.join(root, "updater", "update.log")
    if os.path.exists(log):
        try:
            lines = read(log).decode("utf-8").splitlines()
            bad = [l for l in lines if not LOG_LINE.match(l)]
            if bad:
                problems.append("log lines malformed: %r" % bad[:2])
            summary.append("log=" + ",".join(l.split(" ")[1] for l in lines if LOG_LINE.match(l)))
        except (OSError, UnicodeDecodeError) as e:
            problems.append("log unreadable: %s" % e)

    if "--promoted" in opts and pointer:
        try:
            if read(os.path.join(root, "varnel2-launcher.exe")) != read(
                    os.path.join(root, "app", pointer, "varnel2-launcher.exe")):
                problems.append("root launcher is not %s's copy" % pointer)
        except OSError as e:
            problems.append("launcher unreadable: %s" % e)

    print(" ".join(summary))
    if "--describe" in opts:
        return 0
    for p in problems:
        print("PROBLEM: " + p)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
