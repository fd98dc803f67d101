#!/usr/bin/env bash
# The worker under memory pressure under Wine: once its model is loaded, its data limit is lowered
# from the Linux side (RLIMIT_DATA also bounds what Wine commits inside its own reservations), so
# reading a large recording cannot get its buffer. That request must be answered with an error and
# the worker must go on with its model: the next recording is transcribed.
#   memory_exhausted_test.sh WINE_RUN WORKER_EXE FIXTURE_DIR
set -uo pipefail
wine_run="$1" worker="$2" fixtures="$3"
work="$(mktemp -d)"
trap 'rm -rf "$work"; [[ -n "${W_PID:-}" ]] && kill "$W_PID" 2>/dev/null' EXIT
fail=0
check() { if [[ "$2" != "$3" ]]; then echo "FAIL $1: got [$2] expected [$3]"; fail=1; else echo "ok   $1"; fi; }
winpath() { local p="Z:$1"; echo "${p//\//\\\\}"; }

# 256 MiB, the largest recording accepted: a valid header, then zeros (sparse, so instant).
big="$work/big.wav"
printf 'RIFF\x24\x00\x00\x10WAVEfmt \x10\x00\x00\x00\x01\x00\x01\x00\x80\x3e\x00\x00\x00\x7d\x00\x00\x02\x00\x10\x00data\x00\x00\x00\x10' >"$big"
truncate -s 268435456 "$big"

coproc W { exec "$wine_run" "$worker" 2>"$work/stderr"; }
ask() {
  printf '%s\n' "$1" >&"${W[1]}"
  local line=""
  IFS= read -r -t 120 line <&"${W[0]}" || line="<no answer>"
  printf '%s' "$line"
}
IFS= read -r -t 120 greeting <&"${W[0]}"
check "greeting" "$greeting" '{"v":1,"hello":true,"cpu":"ok"}'
check "load" "$(ask "{\"id\":\"m\",\"v\":1,\"op\":\"load\",\"model\":\"$(winpath "$fixtures/test-model.bin")\"}")" \
  '{"v":1,"id":"m","ok":true}'

data_kb=$(awk '/^VmData:/{print $2}' "/proc/$W_PID/status")
prlimit --pid "$W_PID" --data=$(( (data_kb + 131072) * 1024 ))
check "a recording whose buffer cannot be had" \
  "$(ask "{\"id\":\"big\",\"v\":1,\"op\":\"transcribe\",\"wav\":\"$(winpath "$big")\"}")" \
  '{"v":1,"id":"big","ok":false,"code":"bad_wav"}'
answer="$(ask "{\"id\":\"after\",\"v\":1,\"op\":\"transcribe\",\"wav\":\"$(winpath "$fixtures/speech16.wav")\"}")"
check "the model is still loaded" "${answer:0:33}" '{"v":1,"id":"after","ok":true,"te'
exec {W[1]}>&-
wait "$W_PID"
check "exit code at end of input" "$?" 0
exit $fail
