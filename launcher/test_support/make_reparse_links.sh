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
