#!/usr/bin/env bash
# The shipped libraries and programs carry no test code: no object built from a test source or a
# test-support folder, and no symbol of a test double.
#   no_test_code.sh NM SOURCE_ROOT FILE...   (static libraries and executables)
set -uo pipefail
nm_tool="$1"; src="$2"; shift 2

# Object names that only test code produces.
mapfile -t test_objects < <(cd "$src" && ls */test_support/*.cpp */*/test_support/*.cpp 2>/dev/null |
  xargs -r -n1 basename | sed 's/\.cpp$//')
bad=0
for f in "$@"; do
  case "$f" in
    *.a)
      while read -r obj; do
        base="${obj%%.cpp.o*}"; base="${base%.o}"; base="${base%.obj}"
        if [[ "$base" == *_test ]] || printf '%s\n' "${test_objects[@]}" | grep -qx "$base"; then
          echo "FAIL: $f holds $obj"; bad=1
        fi
      done < <(ar t "$f")
      ;;
  esac
  # Symbols of the test doubles and fixtures, where the file still has a symbol table.
  if syms="$("$nm_tool" -C "$f" 2>/dev/null)" && [[ -n "$syms" ]]; then
    hits="$(grep -E 'test_support::|MemoryUpdaterFs|FakeWin32Facade|testing::Test' <<<"$syms" | head -3)"
    if [[ -n "$hits" ]]; then echo "FAIL: $f has test symbols:"; echo "$hits"; bad=1; fi
  fi
done
if ((bad)); then exit 1; fi
echo "no test code in $# files"
