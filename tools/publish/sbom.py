#!/usr/bin/env python3
"""Writes the software bill of materials (CycloneDX 1.5 JSON) of a Varnel2 release.

It lists every program of the image (.exe and .dll) with its SHA-256, and what they were built
from: the whisper and ggml sources of the pinned npm tarball (with the tarball's SHA-256) and the
Debian packages whose code is linked into the programs, at the versions installed on this machine,
which is the build machine.

  sbom.py --image DIR --version V --published-at T --whisper-package NAME@VERSION
          --whisper-sha256 HEX [--whisper-source DIR] --out FILE
"""
import argparse
import hashlib
import json
import os
import re
import subprocess
import sys
import uuid
from datetime import datetime, timezone

# Debian packages whose code ends up inside the programs, with what they provide.
DEBIAN_PACKAGES = [
    ("libgcrypt-mingw-w64-dev", "libgcrypt: signatures and digests"),
    ("libgpg-error-mingw-w64-dev", "libgpg-error: libgcrypt's error codes"),
    ("libz-mingw-w64-dev", "zlib: payload decompression"),
    ("gcc-mingw-w64-x86-64-posix-runtime", "libstdc++ and libgcc, linked statically"),
    ("mingw-w64-x86-64-dev", "mingw-w64 runtime and winpthreads, linked statically"),
    ("nlohmann-json3-dev", "nlohmann-json: JSON documents (header-only)"),
    ("libutfcpp-dev", "utfcpp: UTF-8 text (header-only)"),
]
# Names the release can be reproduced from, so the document is the same for the same inputs.
SERIAL_NAMESPACE = uuid.UUID("5b0f3c8e-6a1d-4f7e-8d2c-9e4a7b1c3f50")


def sha256(path):
    h = hashlib.sha256()
    with open(path, "rb") as f:
        for block in iter(lambda: f.read(1 << 20), b""):
            h.update(block)
    return h.hexdigest()


def debian_version(package):
    try:
        out = subprocess.run(["dpkg-query", "-W", "-f=${Version}", package], capture_output=True, text=True)
    except FileNotFoundError:
        return None
    return out.stdout.strip() if out.returncode == 0 and out.stdout.strip() else None


def cmake_version(path, pattern):
    """The version a CMakeLists.txt of the whisper sources declares, or None."""
    try:
        with open(path, encoding="utf-8") as f:
            text = f.read()
    except OSError:
        return None
    m = re.search(pattern, text)
    return ".".join(m.groups()) if m else None


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--image", required=True)
    p.add_argument("--version", required=True)
    p.add_argument("--published-at", required=True, type=int)
    p.add_argument("--whisper-package", required=True)
    p.add_argument("--whisper-sha256", required=True)
    p.add_argument("--whisper-source")
    p.add_argument("--out", required=True)
    a = p.parse_args()

    programs = []
    for root, dirs, files in os.walk(a.image):
        dirs.sort()
        for name in sorted(files):
            if name.lower().endswith((".exe", ".dll")):
                path = os.path.join(root, name)
                programs.append((os.path.relpath(path, a.image).replace(os.sep, "/"), sha256(path)))
    if not programs:
        sys.exit("sbom: the image %s holds no programs" % a.image)

    components = []
    for rel, digest in programs:
        components.append({
            "type": "application" if rel.lower().endswith(".exe") else "library",
            "bom-ref": "file:" + rel,
            "name": rel,
            "version": a.version,
            "hashes": [{"alg": "SHA-256", "content": digest}],
        })

    npm_name, _, npm_version = a.whisper_package.rpartition("@")
    source = a.whisper_source or ""
    whisper_parts = []
    for name, path, pattern in (
        ("whisper.cpp", "CMakeLists.txt", r'project\("whisper\.cpp" VERSION (\d+)\.(\d+)\.(\d+)\)'),
        ("ggml", "ggml/CMakeLists.txt",
         r"GGML_VERSION_MAJOR (\d+)\)\s*set\(GGML_VERSION_MINOR (\d+)\)\s*set\(GGML_VERSION_PATCH (\d+)\)"),
    ):
        part = {"type": "library", "bom-ref": "src:" + name, "name": name, "licenses": [{"license": {"id": "MIT"}}]}
        version = cmake_version(os.path.join(source, path), pattern) if source else None
        if version:
            part["version"] = version
        whisper_parts.append(part)
    components.append({
        "type": "library",
        "bom-ref": "npm:" + a.whisper_package,
        "name": npm_name,
        "version": npm_version,
        "description": "the whisper and ggml sources built into the dictation worker (package/cpp/whisper.cpp)",
        "purl": "pkg:npm/%s@%s" % (npm_name, npm_version),
        "hashes": [{"alg": "SHA-256", "content": a.whisper_sha256}],
        "components": whisper_parts,
    })

    for package, what in DEBIAN_PACKAGES:
        version = debian_version(package)
        if version is None:
            sys.exit("sbom: the Debian package %s is not installed: run the release on the build machine" % package)
        components.append({
            "type": "library",
            "bom-ref": "deb:" + package,
            "name": package,
            "version": version,
            "description": what,
            "purl": "pkg:deb/debian/%s@%s" % (package, version),
        })

    serial = uuid.uuid5(SERIAL_NAMESPACE, json.dumps([a.version, a.published_at, components], sort_keys=True))
    bom = {
        "bomFormat": "CycloneDX",
        "specVersion": "1.5",
        "serialNumber": "urn:uuid:%s" % serial,
        "version": 1,
        "metadata": {
            "timestamp": datetime.fromtimestamp(a.published_at, timezone.utc).strftime("%Y-%m-%dT%H:%M:%SZ"),
            "component": {"type": "application", "bom-ref": "varnel2", "name": "Varnel2", "version": a.version},
        },
        "components": components,
        "dependencies": [
            {"ref": "varnel2", "dependsOn": [c["bom-ref"] for c in components]},
        ],
    }
    with open(a.out, "w", encoding="utf-8") as f:
        json.dump(bom, f, indent=2, sort_keys=False)
        f.write("\n")


if __name__ == "__main__":
    main()
