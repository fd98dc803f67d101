#!/usr/bin/env bash
# The worker fed from a Linux shell pipe under Wine: there the end of input is a successful
# read of 0 bytes, not a broken pipe. (A standard output closed from the shell cannot be shown
# here: Wine hands the free descriptor 1 to its own files; the Win32 driver test covers it.)
#   linux_pipe_test.sh WINE_RUN WORKER_EXE FIXTURE_DIR
set -uo pipefail
wine_run="$1" worker="$2"
out="$(mktemp)" err="$(mktemp)"
trap 'rm -f "$out" "$err"' EXIT
fail=0
check() { if [[ "$2" != "$3" ]]; then echo "FAIL $1: got [$2] expected [$3]"; fail=1; else echo "ok   $1"; fi; }

printf '%s\r\n\n%s\n%s' \
  '{"id":"a","v":1,"op":"bench"}' \
  '{"id":7,"v":1,"op":"bench"}' \
  '{"id":"tail","v":1,"op":"load"}' | "$wine_run" "$worker" >"$out" 2>"$err"
check "exit code at end of input" "$?" 0
expected='{"v":1,"hello":true,"cpu":"ok"}
{"v":1,"id":"a","ok":false,"code":"no_model"}
{"v":1,"ok":false,"code":"protocol"}
{"v":1,"id":"tail","ok":false,"code":"protocol"}'
check "answers on the protocol channel" "$(cat "$out")" "$expected"
check "diagnostics on standard error" "$(grep -c '^backend device: CPU - ' "$err")" 1

exit $fail
