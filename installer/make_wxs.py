#!/usr/bin/env python3
"""Writes the Windows Installer source (WiX 3 dialect, for wixl) of a Varnel2 install image.

The package installs for the current user only, into %LOCALAPPDATA%\\Programs\\Varnel2: a folder
the user owns, so the launcher can update the install without elevation. Every file of the image
is installed where the image has it, plus the pointer that names the image's version. A helper
that the image carries runs at uninstall and removes what updates added after the install (newer
version folders, the updater's files), which the package itself does not know by name.

  make_wxs.py --image DIR --version V --publisher NAME --pointer FILE [--unsigned] --out FILE.wxs
Run wixl in the folder of the .wxs: file sources are relative to it.

wixl expands $(env.X), $(var.X), $(sys.X) and !(...) inside attribute values and has no escape for
them, so a publisher or file name holding "$(" or "!(" could pull the build machine's environment
into the package: such text is refused, never written.
"""
import argparse
import hashlib
import os
import sys
import uuid
from xml.sax.saxutils import quoteattr

# Never change: Windows Installer finds the older Varnel2 it replaces by this code.
UPGRADE_CODE = "6f1c2a57-3d0e-4c59-9a43-2b7e5f1d8c60"
# Component codes are derived from the folder's path below the root, so they stay the same from
# one release to the next, as Windows Installer's component rules require.
COMPONENT_NAMESPACE = uuid.UUID("0c3f6f0e-8f54-4d8e-9a55-5d1f1e7b3a21")
CLEANUP_HELPER = "varnel2-uninstall.exe"


def inert(text, what):
    """The text, once it is sure that wixl will take it literally."""
    for opener in ("$(", "!("):
        if opener in text:
            sys.exit("make_wxs: %s %r holds %r, which wixl would expand: rename it" % (what, text, opener))
    return text


def ident(prefix, relative):
    return prefix + hashlib.sha256(relative.encode("utf-8")).hexdigest()[:32]


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--image", required=True)
    p.add_argument("--version", required=True)
    p.add_argument("--publisher", required=True)
    p.add_argument("--pointer", required=True)
    p.add_argument("--unsigned", action="store_true")
    p.add_argument("--out", required=True)
    a = p.parse_args()
    inert(a.publisher, "the publisher")
    image = os.path.abspath(a.image)
    # wixl takes file sources relative to the folder it runs in: the folder of the .wxs.
    base = os.path.dirname(os.path.abspath(a.out))

    def source(path):
        return inert(os.path.relpath(os.path.abspath(path), base), "the path")

    major, minor, patch = (int(x) for x in a.version.split("."))
    # Windows Installer's product version is major.minor.build with at most 255.255.65535.
    if major > 255 or minor > 255 or patch > 65535:
        sys.exit("make_wxs: version %s is beyond what Windows Installer can compare (255.255.65535)" % a.version)
    if not os.path.isfile(os.path.join(image, CLEANUP_HELPER)):
        sys.exit("make_wxs: the image has no %s at its root" % CLEANUP_HELPER)

    components = []  # (component id, directory id)
    out = []
    w = out.append

    def directory(relative, depth):
        """Emits the folder's component (its files) and its sub-folders, sorted by name."""
        path = os.path.join(image, relative) if relative else image
        indent = "  " * depth
        entries = sorted(inert(e, "the image's file name") for e in os.listdir(path))
        files = [e for e in entries if os.path.isfile(os.path.join(path, e)) and not os.path.islink(os.path.join(path, e))]
        dirs = [e for e in entries if os.path.isdir(os.path.join(path, e)) and not os.path.islink(os.path.join(path, e))]
        if len(files) + len(dirs) != len(entries):
            sys.exit("make_wxs: %s holds something that is neither a file nor a folder" % path)
        dir_id = ident("d", relative) if relative else "Varnel2Dir"
        comp_id = ident("c", relative)
        guid = str(uuid.uuid5(COMPONENT_NAMESPACE, relative or "."))
        w('%s<Component Id="%s" Guid="%s">' % (indent, comp_id, guid))
        w('%s  <RegistryValue Root="HKCU" Key="Software\\Varnel2\\Components" Name="%s" Type="integer" Value="1" KeyPath="yes"/>' % (indent, comp_id))
        for name in files:
            rel = os.path.join(relative, name) if relative else name
            w('%s  <File Id="%s" Name=%s Source=%s/>' % (indent, ident("f", rel), quoteattr(name), quoteattr(source(os.path.join(image, rel)))))
        w('%s  <RemoveFolder Id="%s" On="uninstall"/>' % (indent, ident("r", relative)))
        w('%s</Component>' % indent)
        components.append(comp_id)
        for name in dirs:
            rel = os.path.join(relative, name) if relative else name
            w('%s<Directory Id="%s" Name=%s>' % (indent, ident("d", rel), quoteattr(name)))
            directory(rel, depth + 1)
            w('%s</Directory>' % indent)

    directory("", 6)
    body = "\n".join(line for line in out if line)
    pointer = source(a.pointer)
    doc = f"""<?xml version="1.0" encoding="utf-8"?>
<Wix xmlns="http://schemas.microsoft.com/wix/2006/wi">
  <Product Id="*" Name="Varnel2" Language="1033" Version={quoteattr(a.version)} Manufacturer={quoteattr(a.publisher)} UpgradeCode="{UPGRADE_CODE}">
    <Package InstallerVersion="500" Compressed="yes" InstallScope="perUser" Description={quoteattr("Varnel2 " + a.version + (" (NOT Authenticode-signed)" if a.unsigned else ""))}/>
    <MajorUpgrade DowngradeErrorMessage="A newer version of Varnel2 is already installed."/>
    <Media Id="1" Cabinet="varnel2.cab" EmbedCab="yes"/>
    <Property Id="ARPNOMODIFY" Value="1"/>
    <Property Id="ARPNOREPAIR" Value="1"/>
    <CustomAction Id="RemoveUpdates" FileKey="{ident("f", CLEANUP_HELPER)}" ExeCommand="--msi-uninstall" Execute="deferred" Impersonate="yes" Return="ignore"/>
    <InstallExecuteSequence>
      <Custom Action="RemoveUpdates" Before="RemoveFiles">REMOVE="ALL" AND NOT UPGRADINGPRODUCTCODE</Custom>
    </InstallExecuteSequence>
    <Directory Id="TARGETDIR" Name="SourceDir">
      <Directory Id="LocalAppDataFolder">
        <Directory Id="ProgramsFolder" Name="Programs">
          <Directory Id="Varnel2Dir" Name="Varnel2">
{body}
            <Directory Id="UpdaterDir" Name="updater">
              <Component Id="Pointer" Guid="{uuid.uuid5(COMPONENT_NAMESPACE, "updater")}">
                <RegistryValue Root="HKCU" Key="Software\\Varnel2\\Components" Name="Pointer" Type="integer" Value="1" KeyPath="yes"/>
                <File Id="PointerFile" Name="current.json" Source={quoteattr(pointer)}/>
                <RemoveFolder Id="RemoveUpdaterDir" On="uninstall"/>
              </Component>
            </Directory>
          </Directory>
        </Directory>
      </Directory>
      <Directory Id="ProgramMenuFolder">
        <Component Id="StartMenuShortcut" Guid="{uuid.uuid5(COMPONENT_NAMESPACE, "start-menu")}">
          <Shortcut Id="LauncherShortcut" Name="Varnel2" Description="Varnel2 clinical dictation" Target="[Varnel2Dir]varnel2-launcher.exe" WorkingDirectory="Varnel2Dir"/>
          <RegistryValue Root="HKCU" Key="Software\\Varnel2\\Components" Name="StartMenuShortcut" Type="integer" Value="1" KeyPath="yes"/>
        </Component>
      </Directory>
    </Directory>
    <Feature Id="Varnel2" Level="1">
{chr(10).join('      <ComponentRef Id="%s"/>' % c for c in components + ["Pointer", "StartMenuShortcut"])}
    </Feature>
  </Product>
</Wix>
"""
    with open(a.out, "w", encoding="utf-8") as f:
        f.write(doc)


if __name__ == "__main__":
    main()
