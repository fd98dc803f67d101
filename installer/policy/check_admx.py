#!/usr/bin/env python3
"""Checks the Group Policy templates against the launcher's policy table: both files are
well-formed XML, every policy in the ADMX is one the launcher reads (same key, value name, type and
range), every value of the table has its policy, and every string and presentation the ADMX names
is in the ADML.

    check_admx.py --table launcher/src/base/policy_table.inc --admx DIR/varnel2.admx --adml DIR/en-US/varnel2.adml
"""
import argparse
import os
import re
import sys
import xml.etree.ElementTree as ET

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from make_admx import KEY, NS, read_table  # noqa: E402

Q = "{%s}" % NS


def check(table, admx_path, adml_path):
    faults = []
    try:
        admx = ET.parse(admx_path).getroot()
        adml = ET.parse(adml_path).getroot()
    except ET.ParseError as e:
        return ["not well-formed XML: %s" % e]
    strings = {s.get("id") for s in adml.iter(Q + "string")}
    presentations = {p.get("id") for p in adml.iter(Q + "presentation")}
    for element in admx.iter():
        for value in element.attrib.values():
            for kind, ref in re.findall(r"\$\((string|presentation)\.([^)]+)\)", value):
                if ref not in (strings if kind == "string" else presentations):
                    faults.append("$(%s.%s) is not in the ADML" % (kind, ref))

    wanted = {e["name"]: e for e in table}
    seen = set()
    for policy in admx.iter(Q + "policy"):
        name = policy.get("name")
        entry = wanted.get(name)
        if entry is None:
            faults.append("%s: the launcher reads no such value" % name)
            continue
        seen.add(name)
        if policy.get("key") != KEY:
            faults.append("%s: key %r" % (name, policy.get("key")))
        if policy.get("class") not in ("Both", "Machine", "User"):
            faults.append("%s: class %r" % (name, policy.get("class")))
        elements = list(policy.iter(Q + "elements"))
        if entry["kind"] == "switch":
            enabled = [d.get("value") for d in policy.findall(Q + "enabledValue/" + Q + "decimal")]
            disabled = [d.get("value") for d in policy.findall(Q + "disabledValue/" + Q + "decimal")]
            if policy.get("valueName") != name or enabled != ["1"] or disabled != ["0"] or elements:
                faults.append("%s: not a REG_DWORD of 0 or 1 named %s" % (name, name))
            continue
        if policy.get("valueName") is not None or len(elements) != 1 or len(list(elements[0])) != 1:
            faults.append("%s: not one REG_SZ element" % name)
            continue
        element = list(elements[0])[0]
        if element.get("valueName") != name:
            faults.append("%s: value name %r" % (name, element.get("valueName")))
        if entry["kind"] == "choice":
            items = [s.text for s in element.iter(Q + "string")]
            numbers = list(element.iter(Q + "decimal"))
            if element.tag != Q + "enum" or items != entry["choices"] or numbers:
                faults.append("%s: the choices are not %s" % (name, "|".join(entry["choices"])))
        else:
            if element.tag != Q + "text" or element.get("maxLength") != str(entry["maxLength"]) \
                    or element.get("expandable") == "true":
                faults.append("%s: not a REG_SZ of at most %d characters" % (name, entry["maxLength"]))
    for name in wanted.keys() - seen:
        faults.append("%s: the launcher reads it, the ADMX has no policy for it" % name)
    return faults


def main():
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--table", required=True)
    p.add_argument("--admx", required=True)
    p.add_argument("--adml", required=True)
    a = p.parse_args()
    faults = check(read_table(a.table), a.admx, a.adml)
    for fault in faults:
        print("policy templates: " + fault, file=sys.stderr)
    sys.exit(1 if faults else 0)


if __name__ == "__main__":
    main()
