#!/usr/bin/env bash
# The launcher's import table holds KERNEL32 and the C runtime only: every other system DLL is
# bound when it is first called, from the system folder (launcher/src/base/win32_system_libraries.cpp),
# so none is loaded before the app host starts and none can be planted beside the launcher.
# Fails on any other DLL, and on sections that do not start on a page in the file (the loader
# would then copy the image instead of mapping it, at every start). Fails too when the program
# does not carry the marker by which a root launcher knows that a version's copy takes promotion
# handed off to it (launcher/src/runner/promotion_handoff.h): without it, no root launcher would ever hand
# promotion to that copy.
#   launcher_imports_test.sh <objdump> <program>...
set -euo pipefail
objdump="$1"
shift
status=0
for exe in "$@"; do
  headers="$("$objdump" -p "$exe")"
  mapfile -t dlls < <(sed -n 's/^[[:space:]]*DLL Name: //p' <<<"$headers")
  found_kernel32=no
  for dll in "${dlls[@]}"; do
    case "${dll,,}" in
      kernel32.dll) found_kernel32=yes ;;
      msvcrt.dll | ucrtbase.dll | api-ms-win-crt-*.dll) ;;
      *)
        echo "FAIL: $exe imports $dll at start" >&2
        status=1
        ;;
    esac
  done
  if [[ "$found_kernel32" != yes ]]; then
    echo "FAIL: no KERNEL32.dll in the import table of $exe (was it read?)" >&2
    status=1
  fi
  alignment="$(sed -n 's/^FileAlignment[[:space:]]*//p' <<<"$headers")"
  if [[ ! "$alignment" =~ ^[0-9a-fA-F]+$ ]] || ((16#$alignment < 0x1000)); then
    echo "FAIL: $exe aligns its sections in the file to ${alignment:-?}, not to a page (0x1000)" >&2
    status=1
  fi
  if ! grep -qaF 'varnel2-launcher:promotion-hand-off:1' "$exe"; then
    echo "FAIL: $exe does not carry the promotion hand-off marker" >&2
    status=1
  fi
  echo "$exe: ${dlls[*]}; file alignment $alignment"
done
exit "$status"
