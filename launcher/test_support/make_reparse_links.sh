#!/usr/bin/env bash
# Builds the links the Windows tests judge, as C:\NAME in the project's Wine prefix: Wine
# reports a Unix directory symlink as a reparse point, and a Windows program cannot make one
# itself under Wine. (C: and not Z:, because Wine reports Z:\ itself as a reparse point.)
#   make_reparse_links.sh NAME
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
source "$here/../../scripts/lib/wine.sh"
wine_env
[[ -d "$WINEPREFIX/drive_c" ]] || { echo "no Wine prefix at $WINEPREFIX" >&2; exit 1; }
dir="$WINEPREFIX/drive_c/$1"
rm -rf -- "$dir"   # rm removes links themselves, never what they point to
mkdir -p "$dir/real/inner" "$dir/real/Ärzte" "$dir/root/updater/elsewhere"
echo data >"$dir/real/file.txt"
ln -s real "$dir/link"
ln -s real/file.txt "$dir/filelink"
ln -s real/Ärzte "$dir/Ärzte-link"
ln -s elsewhere "$dir/root/updater/staging"
# An install whose whole bookkeeping directory is a link (the log's clean-up must not act there).
mkdir -p "$dir/suite-linked/updater-target"
ln -s updater-target "$dir/suite-linked/updater"
# An install root for the launcher's end-to-end test, whose bookkeeping directory is a link (the
# test puts the launcher and the versions in).
mkdir -p "$dir/e2e-linked/updater-target"
ln -s updater-target "$dir/e2e-linked/updater"
# An app directory of 5000 entries, none a version: made here because creating and removing that
# many files one call at a time under Wine takes seconds.
mkdir -p "$dir/suite-5000/app"
(cd "$dir/suite-5000/app" && seq -f 'entry-%g' 0 4999 | xargs touch)
