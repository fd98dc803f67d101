#!/usr/bin/env python3
"""Writes the Windows Installer source (WiX 3 dialect, for wixl) of a Varnel2 install image.

Two packages come from one image:

- per user (the default): installs for the current user only, into
  %LOCALAPPDATA%\\Programs\\Varnel2: a folder the user owns, so the launcher updates the install
  without elevation;
- per machine (--per-machine, wixl -a x64): installs for every user into %ProgramFiles%\\Varnel2,
  which users can read but not write, with a Start-menu shortcut for all users and the scheduled
  task "Varnel2 Update", which runs the launcher with --prefetch as the system account to keep the
  install current (its definition is written beside the .wxs as varnel2-update-task.xml and
  installed at the root).

Every file of the image is installed where the image has it, plus the pointer that names the
image's version and updater\\installed-version.txt, the launcher's one-line copy of that version for
detection rules, so they find the install as soon as the package is in (the launcher writes both
from then on). A helper that the image carries runs at uninstall and removes what updates added
after the install (newer version folders, the updater's files), which the package itself does not
know by name, and what was added to the package's own version folder: the package lists its files
there in updater\\package-files.txt for it. In the per-machine package it also registers the task,
and ends and removes it.

  make_wxs.py --image DIR --version V --publisher NAME --pointer FILE [--unsigned] [--per-machine]
      --out FILE.wxs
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
from xml.sax.saxutils import escape, quoteattr

# Never change: Windows Installer finds the older Varnel2 it replaces by these codes. The two
# packages are two products, each upgrading only its own kind.
UPGRADE_CODE = "6f1c2a57-3d0e-4c59-9a43-2b7e5f1d8c60"
PER_MACHINE_UPGRADE_CODE = "a3e41c0d-57b2-4f6e-8d19-0c7b9e2f4a15"
# Component codes are derived from the folder's path below the root, so they stay the same from
# one release to the next, as Windows Installer's component rules require. The per-machine
# package's components install elsewhere, so their codes are derived apart.
COMPONENT_NAMESPACE = uuid.UUID("0c3f6f0e-8f54-4d8e-9a55-5d1f1e7b3a21")
CLEANUP_HELPER = "varnel2-uninstall.exe"
TASK_NAME = "Varnel2 Update"
EVENT_SOURCE_KEY = "SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application\\Varnel2"
TASK_DEFINITION = "varnel2-update-task.xml"


class Scope:
    """What differs between the two packages."""

    def __init__(self, per_machine):
        self.per_machine = per_machine
        self.install_scope = "perMachine" if per_machine else "perUser"
        self.upgrade_code = PER_MACHINE_UPGRADE_CODE if per_machine else UPGRADE_CODE
        self.registry_root = "HKLM" if per_machine else "HKCU"
        # The system account runs the helper for a machine-wide install, the user for their own.
        self.impersonate = "no" if per_machine else "yes"
        self.win64 = ' Win64="yes"' if per_machine else ""

    def guid(self, name):
        return str(uuid.uuid5(COMPONENT_NAMESPACE, "per-machine/" + name if self.per_machine else name))

    def key_path(self, name):
        return '<RegistryValue Root="%s" Key="Software\\Varnel2\\Components" Name="%s" Type="integer" Value="1" KeyPath="yes"/>' % (
            self.registry_root, name)


def task_definition(publisher):
    """The scheduled task, in the Task Scheduler 1.2 schema: the root launcher with --prefetch as
    the system account, ten minutes after start-up and once a day (at 03:00 plus up to an hour, or
    as soon as the machine is on after a missed day), never two at once."""
    return f"""<?xml version="1.0" encoding="UTF-16"?>
<Task version="1.2" xmlns="http://schemas.microsoft.com/windows/2004/02/mit/task">
  <RegistrationInfo>
    <Author>{escape(publisher)}</Author>
    <Description>Keeps Varnel2 in %ProgramFiles%\\Varnel2 current with signed updates (varnel2-launcher.exe --prefetch). Registered and removed by the Varnel2 per-machine package.</Description>
  </RegistrationInfo>
  <Triggers>
    <BootTrigger>
      <Enabled>true</Enabled>
      <Delay>PT10M</Delay>
    </BootTrigger>
    <CalendarTrigger>
      <StartBoundary>2020-01-01T03:00:00</StartBoundary>
      <Enabled>true</Enabled>
      <RandomDelay>PT1H</RandomDelay>
      <ScheduleByDay>
        <DaysInterval>1</DaysInterval>
      </ScheduleByDay>
    </CalendarTrigger>
  </Triggers>
  <Principals>
    <Principal id="System">
      <UserId>S-1-5-18</UserId>
      <RunLevel>HighestAvailable</RunLevel>
    </Principal>
  </Principals>
  <Settings>
    <MultipleInstancesPolicy>IgnoreNew</MultipleInstancesPolicy>
    <DisallowStartIfOnBatteries>false</DisallowStartIfOnBatteries>
    <StopIfGoingOnBatteries>false</StopIfGoingOnBatteries>
    <StartWhenAvailable>true</StartWhenAvailable>
    <RunOnlyIfNetworkAvailable>true</RunOnlyIfNetworkAvailable>
    <IdleSettings>
      <StopOnIdleEnd>false</StopOnIdleEnd>
      <RestartOnIdle>false</RestartOnIdle>
    </IdleSettings>
    <Enabled>true</Enabled>
    <ExecutionTimeLimit>PT1H</ExecutionTimeLimit>
    <Priority>7</Priority>
  </Settings>
  <Actions Context="System">
    <Exec>
      <Command>%ProgramFiles%\\Varnel2\\varnel2-launcher.exe</Command>
      <Arguments>--prefetch</Arguments>
      <WorkingDirectory>%ProgramFiles%\\Varnel2</WorkingDirectory>
    </Exec>
  </Actions>
</Task>
"""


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
    p.add_argument("--per-machine", action="store_true")
    p.add_argument("--out", required=True)
    a = p.parse_args()
    inert(a.publisher, "the publisher")
    scope = Scope(a.per_machine)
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
    if scope.per_machine and os.path.exists(os.path.join(image, TASK_DEFINITION)):
        sys.exit("make_wxs: the image already has a %s at its root" % TASK_DEFINITION)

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
        w('%s<Component Id="%s" Guid="%s"%s>' % (indent, comp_id, scope.guid(relative or "."), scope.win64))
        w('%s  %s' % (indent, scope.key_path(comp_id)))
        for name in files:
            rel = os.path.join(relative, name) if relative else name
            w('%s  <File Id="%s" Name=%s Source=%s/>' % (indent, ident("f", rel), quoteattr(name), quoteattr(source(os.path.join(image, rel)))))
        if not relative and scope.per_machine:
            task_file = os.path.join(base, TASK_DEFINITION)
            # UTF-16 with its byte-order mark, as the Task Scheduler writes and reads task files.
            with open(task_file, "w", encoding="utf-16") as f:
                f.write(task_definition(a.publisher))
            w('%s  <File Id="UpdateTaskFile" Name="%s" Source=%s/>' % (indent, TASK_DEFINITION, quoteattr(source(task_file))))
        w('%s  <RemoveFolder Id="%s" On="uninstall"/>' % (indent, ident("r", relative)))
        w('%s</Component>' % indent)
        components.append(comp_id)
        for name in dirs:
            rel = os.path.join(relative, name) if relative else name
            w('%s<Directory Id="%s" Name=%s>' % (indent, ident("d", rel), quoteattr(name)))
            directory(rel, depth + 1)
            w('%s</Directory>' % indent)

    root_depth = 5 if scope.per_machine else 6
    directory("", root_depth)
    body = "\n".join(line for line in out if line)
    pointer = source(a.pointer)
    # The files the package installs in its own version folder, one path below it per line
    # (backslash-separated, UTF-8): the uninstall helper removes everything else there.
    version_dir = os.path.join(image, "app", a.version)
    if not os.path.isdir(version_dir):
        sys.exit("make_wxs: the image has no app/%s" % a.version)
    listed = []
    for folder, dirs, names in os.walk(version_dir):
        dirs.sort()
        rel = os.path.relpath(folder, version_dir)
        for name in sorted(names):
            listed.append(name if rel == "." else os.path.join(rel, name).replace(os.sep, "\\"))
    files_list = os.path.join(base, "package-files.txt")
    with open(files_list, "w", encoding="utf-8", newline="") as f:
        f.write("".join(line + "\r\n" for line in listed))
    # One line, CRLF, ASCII: as the launcher writes it after each update check.
    version_file = os.path.join(base, "installed-version.txt")
    with open(version_file, "w", encoding="ascii", newline="") as f:
        f.write(a.version + "\r\n")
    helper = ident("f", CLEANUP_HELPER)
    uninstalling = 'REMOVE="ALL" AND NOT UPGRADINGPRODUCTCODE'
    actions = [f'<CustomAction Id="RemoveUpdates" FileKey="{helper}" ExeCommand="--msi-uninstall --package-version {a.version}" Execute="deferred" Impersonate="{scope.impersonate}" Return="ignore"/>']
    # Sequence numbers, not Before/After: wixl places those at random, sometimes ahead of
    # InstallInitialize, where a deferred action cannot run. RemoveFiles is 3500, InstallFiles 4000.
    sequence = [f'<Custom Action="RemoveUpdates" Sequence="3401">{uninstalling}</Custom>']
    if scope.per_machine:
        # The task goes first, so that no update it starts races the removal.
        actions += [
            f'<CustomAction Id="RegisterUpdateTask" FileKey="{helper}" ExeCommand="--msi-register-task" Execute="deferred" Impersonate="no" Return="check"/>',
            f'<CustomAction Id="RemoveUpdateTask" FileKey="{helper}" ExeCommand="--msi-remove-task" Execute="deferred" Impersonate="no" Return="ignore"/>',
        ]
        sequence = [
            f'<Custom Action="RemoveUpdateTask" Sequence="3400">{uninstalling}</Custom>',
            sequence[0],
            '<Custom Action="RegisterUpdateTask" Sequence="4010">NOT REMOVE</Custom>',
        ]
    updater = f"""<Directory Id="UpdaterDir" Name="updater">
              <Component Id="Pointer" Guid="{scope.guid("updater")}"{scope.win64}>
                {scope.key_path("Pointer")}
                <File Id="PointerFile" Name="current.json" Source={quoteattr(pointer)}/>
                <File Id="InstalledVersionFile" Name="installed-version.txt" Source={quoteattr(source(version_file))}/>
                <File Id="PackageFilesFile" Name="package-files.txt" Source={quoteattr(source(files_list))}/>
                <RemoveFolder Id="RemoveUpdaterDir" On="uninstall"/>
              </Component>
            </Directory>"""
    if scope.per_machine:
        install_folder = f"""<Directory Id="ProgramFiles64Folder">
        <Directory Id="Varnel2Dir" Name="Varnel2">
{body}
          {updater.replace(chr(10) + "  ", chr(10))}
        </Directory>
      </Directory>"""
    else:
        install_folder = f"""<Directory Id="LocalAppDataFolder">
        <Directory Id="ProgramsFolder" Name="Programs">
          <Directory Id="Varnel2Dir" Name="Varnel2">
{body}
            {updater}
          </Directory>
        </Directory>
      </Directory>"""
    # The launcher's event source in the Application log (writing it needs elevation, so only the
    # per-machine package registers it). EventCreate.exe's messages show each event's own text. The
    # full path, not %SystemRoot%: wixl writes Type="expandable" as a plain string.
    event_source = ""
    if scope.per_machine:
        event_source = f"""
        <Component Id="EventSource" Guid="{scope.guid("event-source")}"{scope.win64}>
          <RegistryValue Root="HKLM" Key="{EVENT_SOURCE_KEY}" Name="EventMessageFile" Type="string" Value="[System64Folder]EventCreate.exe" KeyPath="yes"/>
          <RegistryValue Root="HKLM" Key="{EVENT_SOURCE_KEY}" Name="TypesSupported" Type="integer" Value="7"/>
        </Component>"""
    description = "Varnel2 " + a.version + (" for all users" if scope.per_machine else "") + (" (NOT Authenticode-signed)" if a.unsigned else "")
    doc = f"""<?xml version="1.0" encoding="utf-8"?>
<Wix xmlns="http://schemas.microsoft.com/wix/2006/wi">
  <Product Id="*" Name="Varnel2" Language="1033" Version={quoteattr(a.version)} Manufacturer={quoteattr(a.publisher)} UpgradeCode="{scope.upgrade_code}">
    <Package InstallerVersion="500" Compressed="yes" InstallScope="{scope.install_scope}" Description={quoteattr(description)}/>
    <MajorUpgrade DowngradeErrorMessage="A newer version of Varnel2 is already installed."/>
    <Media Id="1" Cabinet="varnel2.cab" EmbedCab="yes"/>
    <Property Id="ARPNOMODIFY" Value="1"/>
    <Property Id="ARPNOREPAIR" Value="1"/>
{chr(10).join("    " + x for x in actions)}
    <InstallExecuteSequence>
{chr(10).join("      " + x for x in sequence)}
    </InstallExecuteSequence>
    <Directory Id="TARGETDIR" Name="SourceDir">
      {install_folder}
      <Directory Id="ProgramMenuFolder">
        <Component Id="StartMenuShortcut" Guid="{scope.guid("start-menu")}"{scope.win64}>
          <Shortcut Id="LauncherShortcut" Name="Varnel2" Description="Varnel2 clinical dictation" Target="[Varnel2Dir]varnel2-launcher.exe" WorkingDirectory="Varnel2Dir"/>
          {scope.key_path("StartMenuShortcut")}
        </Component>{event_source}
      </Directory>
    </Directory>
    <Feature Id="Varnel2" Level="1">
{chr(10).join('      <ComponentRef Id="%s"/>' % c for c in components + ["Pointer", "StartMenuShortcut"] + (["EventSource"] if scope.per_machine else []))}
    </Feature>
  </Product>
</Wix>
"""
    with open(a.out, "w", encoding="utf-8") as f:
        f.write(doc)


if __name__ == "__main__":
    main()
