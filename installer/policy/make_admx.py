#!/usr/bin/env python3
"""Writes the Group Policy templates (varnel2.admx and en-US/varnel2.adml) from the launcher's
policy table, launcher/src/base/policy_table.inc, so the templates offer exactly what the launcher reads.

    make_admx.py --table launcher/src/base/policy_table.inc --out DIR
"""
import argparse
import os
import re
import sys
from xml.sax.saxutils import escape, quoteattr

KEY = "SOFTWARE\\Policies\\Varnel2"
NS = "http://schemas.microsoft.com/GroupPolicy/2006/07/PolicyDefinitions"
ENTRY = re.compile(
    r'^VARNEL2_POLICY_(SWITCH|CHOICE|TEXT)\((\w+), ("[^"]*"|\d+), "([^"]*)", "([^"]*)"\)\s*$')


def read_table(path):
    """The table's entries: dicts of kind, name, range (choices or max length), display, explain."""
    entries = []
    with open(path, encoding="utf-8") as f:
        for number, line in enumerate(f, 1):
            if not line.startswith("VARNEL2_POLICY_"):
                continue
            m = ENTRY.match(line)
            if not m:
                sys.exit("%s:%d: not a policy entry the generator reads" % (path, number))
            kind, name, extent, display, explain = m.groups()
            entry = {"kind": kind.lower(), "name": name, "display": display, "explain": explain}
            if kind == "CHOICE":
                entry["choices"] = extent.strip('"').split("|")
            elif kind == "TEXT":
                entry["maxLength"] = int(extent)
            else:
                entry["default"] = int(extent)
            entries.append(entry)
    if not entries:
        sys.exit("%s: no policy entries" % path)
    return entries


def admx(entries):
    out = ['<?xml version="1.0" encoding="utf-8"?>',
           '<policyDefinitions revision="1.0" schemaVersion="1.0" xmlns="%s">' % NS,
           '  <policyNamespaces>',
           '    <target prefix="varnel2" namespace="Varnel2.Policies.Varnel2"/>',
           '    <using prefix="windows" namespace="Microsoft.Policies.Windows"/>',
           '  </policyNamespaces>',
           '  <resources minRequiredRevision="1.0"/>',
           '  <supportedOn>',
           '    <definitions>',
           '      <definition name="SUPPORTED_Varnel2" displayName="$(string.SUPPORTED_Varnel2)"/>',
           '    </definitions>',
           '  </supportedOn>',
           '  <categories>',
           '    <category name="Varnel2" displayName="$(string.Varnel2)"/>',
           '  </categories>',
           '  <policies>']
    for e in entries:
        n = e["name"]
        attrs = 'name=%s class="Both" displayName="$(string.%s)" explainText="$(string.%s_Explain)" key=%s' % (
            quoteattr(n), n, n, quoteattr(KEY))
        if e["kind"] == "switch":
            out.append('    <policy %s valueName=%s>' % (attrs, quoteattr(n)))
        else:
            out.append('    <policy %s presentation="$(presentation.%s)">' % (attrs, n))
        out.append('      <parentCategory ref="Varnel2"/>')
        out.append('      <supportedOn ref="SUPPORTED_Varnel2"/>')
        if e["kind"] == "switch":
            out.append('      <enabledValue><decimal value="1"/></enabledValue>')
            out.append('      <disabledValue><decimal value="0"/></disabledValue>')
        elif e["kind"] == "choice":
            out.append('      <elements>')
            out.append('        <enum id=%s valueName=%s required="true">' % (quoteattr(n), quoteattr(n)))
            for c in e["choices"]:
                out.append('          <item displayName="$(string.%s_%s)"><value><string>%s</string></value></item>'
                           % (n, c, escape(c)))
            out.append('        </enum>')
            out.append('      </elements>')
        else:
            out.append('      <elements>')
            out.append('        <text id=%s valueName=%s maxLength="%d" required="true"/>'
                       % (quoteattr(n), quoteattr(n), e["maxLength"]))
            out.append('      </elements>')
        out.append('    </policy>')
    out += ['  </policies>', '</policyDefinitions>', '']
    return "\n".join(out)


def adml(entries):
    strings = [("Varnel2", "Varnel2"),
               ("SUPPORTED_Varnel2", "Varnel2 launchers that read update policies")]
    presentations = []
    for e in entries:
        n = e["name"]
        strings.append((n, e["display"]))
        strings.append((n + "_Explain", "Registry value %s (%s). %s" % (
            n, "REG_DWORD" if e["kind"] == "switch" else "REG_SZ", e["explain"])))
        if e["kind"] == "choice":
            strings += [("%s_%s" % (n, c), c) for c in e["choices"]]
            presentations.append('      <presentation id=%s><dropdownList refId=%s>%s</dropdownList></presentation>'
                                 % (quoteattr(n), quoteattr(n), escape(n)))
        elif e["kind"] == "text":
            presentations.append('      <presentation id=%s><textBox refId=%s><label>%s</label></textBox></presentation>'
                                 % (quoteattr(n), quoteattr(n), escape(n)))
    out = ['<?xml version="1.0" encoding="utf-8"?>',
           '<policyDefinitionResources revision="1.0" schemaVersion="1.0" xmlns="%s">' % NS,
           '  <displayName>Varnel2</displayName>',
           '  <description>Update policies of the Varnel2 launcher</description>',
           '  <resources>',
           '    <stringTable>']
    out += ['      <string id=%s>%s</string>' % (quoteattr(i), escape(t)) for i, t in strings]
    out += ['    </stringTable>', '    <presentationTable>'] + presentations
    out += ['    </presentationTable>', '  </resources>', '</policyDefinitionResources>', '']
    return "\n".join(out)


def main():
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--table", required=True)
    p.add_argument("--out", required=True)
    a = p.parse_args()
    entries = read_table(a.table)
    os.makedirs(os.path.join(a.out, "en-US"), exist_ok=True)
    with open(os.path.join(a.out, "varnel2.admx"), "w", encoding="utf-8", newline="\r\n") as f:
        f.write(admx(entries))
    with open(os.path.join(a.out, "en-US", "varnel2.adml"), "w", encoding="utf-8", newline="\r\n") as f:
        f.write(adml(entries))


if __name__ == "__main__":
    main()
