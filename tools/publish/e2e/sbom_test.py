#!/usr/bin/env python3
"""The release's bill of materials, checked against what CycloneDX 1.5 requires of a document and
against the image it describes: every program (and nothing else) with its own SHA-256, the pinned
whisper tarball with its digest, and each Debian package at the version dpkg reports.

  sbom_test.py <sbom.py>
"""
import hashlib
import json
import os
import re
import subprocess
import sys
import tempfile

# From the CycloneDX 1.5 JSON schema: the required members and the enumerations used here.
COMPONENT_TYPES = {"application", "framework", "library", "container", "platform", "operating-system",
                   "device", "device-driver", "firmware", "file", "machine-learning-model", "data"}
HASH_ALGS = {"MD5", "SHA-1", "SHA-256", "SHA-384", "SHA-512", "SHA3-256", "SHA3-384", "SHA3-512",
             "BLAKE2b-256", "BLAKE2b-384", "BLAKE2b-512", "BLAKE3"}
HASH_CONTENT = re.compile(r"^([a-fA-F0-9]{32}|[a-fA-F0-9]{40}|[a-fA-F0-9]{64}|[a-fA-F0-9]{96}|[a-fA-F0-9]{128})$")
SERIAL = re.compile(r"^urn:uuid:[0-9a-f]{8}-[0-9a-f]{4}-[1-5][0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$")
TIMESTAMP = re.compile(r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ$")
WHISPER_SHA256 = "92041caf2b26c74b7f489fedf37bd093f216eebd61df512045ec2d19d0531d37"

failures = []


def check(ok, what):
    if not ok:
        failures.append(what)


def schema_errors(bom):
    """Records each member the schema requires that the document lacks or gets wrong."""
    check(bom.get("bomFormat") == "CycloneDX", "bomFormat must be CycloneDX")
    check(bom.get("specVersion") == "1.5", "specVersion must be 1.5")
    check(isinstance(bom.get("version"), int) and bom["version"] >= 1, "version must be an integer >= 1")
    check(SERIAL.match(bom.get("serialNumber", "")) is not None, "serialNumber must be a urn:uuid")
    meta = bom.get("metadata", {})
    check(TIMESTAMP.match(meta.get("timestamp", "")) is not None, "metadata.timestamp must be date-time")
    refs = []

    def component(c, where):
        check(c.get("type") in COMPONENT_TYPES, "%s: type %r" % (where, c.get("type")))
        check(isinstance(c.get("name"), str) and c["name"], "%s: no name" % where)
        if "bom-ref" in c:
            refs.append(c["bom-ref"])
        for h in c.get("hashes", []):
            check(h.get("alg") in HASH_ALGS, "%s: hash alg %r" % (where, h.get("alg")))
            check(HASH_CONTENT.match(h.get("content", "")) is not None, "%s: hash content %r" % (where, h.get("content")))
        for i, sub in enumerate(c.get("components", [])):
            component(sub, "%s.components[%d]" % (where, i))

    component(meta.get("component", {}), "metadata.component")
    for i, c in enumerate(bom.get("components", [])):
        component(c, "components[%d]" % i)
    check(len(refs) == len(set(refs)), "bom-ref values must be unique")
    for d in bom.get("dependencies", []):
        check("ref" in d, "a dependency has no ref")
        for r in [d.get("ref")] + d.get("dependsOn", []):
            check(r in refs, "dependency names an unknown bom-ref %r" % r)


def main():
    sbom_py = sys.argv[1]
    with tempfile.TemporaryDirectory() as work:
        image = os.path.join(work, "image")
        # Programs at every depth, an upper-case extension, and files that are not programs.
        files = {
            "varnel2-launcher.exe": b"launcher",
            "varnel2-uninstall.exe": b"uninstall",
            "app/1.2.3/varnel2.exe": b"host",
            "app/1.2.3/ggml-cpu-zen4.DLL": b"cpu module",
            "app/1.2.3/version.json": b'{"version":"1.2.3"}',
            "app/1.2.3/models/readme.txt": b"not a program",
        }
        for rel, data in files.items():
            os.makedirs(os.path.dirname(os.path.join(image, rel)), exist_ok=True)
            with open(os.path.join(image, rel), "wb") as f:
                f.write(data)
        out = os.path.join(work, "sbom.cdx.json")
        subprocess.run([sys.executable, sbom_py, "--image", image, "--version", "1.2.3", "--published-at", "1700000000",
                        "--whisper-package", "nodejs-whisper@0.3.1", "--whisper-sha256", WHISPER_SHA256,
                        "--out", out], check=True)
        with open(out, encoding="utf-8") as f:
            bom = json.load(f)

        schema_errors(bom)
        by_name = {c["name"]: c for c in bom.get("components", [])}
        programs = {rel: hashlib.sha256(data).hexdigest() for rel, data in files.items()
                    if rel.lower().endswith((".exe", ".dll"))}
        for rel, digest in programs.items():
            c = by_name.get(rel)
            check(c is not None, "program %s is not listed" % rel)
            if c:
                check(c.get("hashes") == [{"alg": "SHA-256", "content": digest}], "program %s: wrong digest" % rel)
        for rel in files:
            if rel not in programs:
                check(rel not in by_name, "%s is listed but is no program" % rel)
        whisper = by_name.get("nodejs-whisper", {})
        check(whisper.get("version") == "0.3.1", "the whisper tarball's version")
        check(whisper.get("hashes") == [{"alg": "SHA-256", "content": WHISPER_SHA256}], "the whisper tarball's digest")
        for package in ("libgcrypt-mingw-w64-dev", "libz-mingw-w64-dev", "gcc-mingw-w64-x86-64-posix-runtime",
                        "mingw-w64-x86-64-dev", "nlohmann-json3-dev", "libutfcpp-dev"):
            installed = subprocess.run(["dpkg-query", "-W", "-f=${Version}", package], capture_output=True,
                                       text=True).stdout
            check(by_name.get(package, {}).get("version") == installed,
                  "%s: listed %r, installed %r" % (package, by_name.get(package, {}).get("version"), installed))

        # The same inputs give the same document, so a rebuilt release can be compared byte for byte.
        again = os.path.join(work, "again.json")
        subprocess.run([sys.executable, sbom_py, "--image", image, "--version", "1.2.3", "--published-at", "1700000000",
                        "--whisper-package", "nodejs-whisper@0.3.1", "--whisper-sha256", WHISPER_SHA256,
                        "--out", again], check=True)
        with open(out, "rb") as a, open(again, "rb") as b:
            check(a.read() == b.read(), "two runs on the same image differ")

    for f in failures:
        print("FAIL: " + f)
    if failures:
        sys.exit(1)
    print("sbom_test: all passed")


if __name__ == "__main__":
    main()
