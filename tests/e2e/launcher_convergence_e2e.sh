#!/usr/bin/env bash
# An install always starts and always converges, proved on real installs under Wine with the
# launcher built for a loopback update server (nginx over TLS) and the stand-in app host, which
# records every start in <install>\hosts.jsonl.
#   crash-points   the test build of the launcher ends itself at each named point of an update, of
#                  a launcher promotion and of the maintenance phase's repairs; then the real
#                  launcher starts a complete version, and one more run converges. Writes a table of
#                  the points and what each run saw.
#   random-kills   the real launcher is killed from outside (TerminateProcess) at a random moment
#                  of a live update of a large payload, then started cleanly twice: the same checks.
#                  VARNEL2_KILL_ROUNDS rounds (default 4; the full run is 30), VARNEL2_KILL_SEED
#                  replays a run (the seed is printed).
#   concurrent     eight launchers of one install started together while an update is on offer;
#                  and a run that finds nothing startable, meeting a pointer another launcher
#                  changed while its message box was up, records nothing.
# The launchers are the ones for https://localhost:47453 and the tests' key that the e2e_setup test
# builds first (the product end-to-end test's launcher and its crash-point build).
#   launcher_convergence_e2e.sh <mode> <source dir> <windows build dir> <varnel2-publish.exe>
#       <trust helper exe> <process_helper exe> <standin_host exe> <window_probe exe> <work dir>
#       <release>
set -uo pipefail
mode=$1 src=$2 build=$3 publish_exe=$4 trust_exe=$5 helper_exe=$6 standin_exe=$7 probe_exe=$8 work=$9
release=${10}
source "$src/scripts/lib/update_fixture.sh"
e2e_begin "launcher_convergence_e2e $mode"

port=47453
base="https://localhost:$port/varnel2/updates"
cw="$work/convergence/$mode"
servers="$cw/servers"
updates="$servers/www/varnel2/updates"
installs="$WINEPREFIX/drive_c/varnel2-conv/$mode"
inst_win="C:\\varnel2-conv\\$mode"
checker="$src/tests/e2e/install_check.py"

# win_of <path below drive_c>: the same path as the launcher sees it.
win_of() {
  local rel="${1#"$WINEPREFIX"/drive_c/}"
  printf 'C:\\%s' "${rel//\//\\}"
}

# settle <install>: waits (at most 90 s) until no promotion-only launcher and no app host of the
# install runs. A root launcher whose maintenance found the pointed version's launcher different
# handed promotion to that copy, which runs once the root launcher has ended. The stand-in host
# records its start and ends, but a launcher may end first (its keep-alive over, or stopped at a
# crash point or killed right after starting it): the record is only complete once it has ended.
# A process a launcher created is listed with its command line by the time the launcher goes on.
settle() {
  local iw i
  iw="$(win_of "$1")"
  for i in $(seq 450); do
    ps -eo args | grep -F "$iw\\" | grep -qE -- '--promote-launcher=|\\varnel2\.exe' || return 0
    sleep 0.2
  done
  echo "FAIL: a promotion or app host of $iw still ran after 90 s: $(ps -eo args | grep -F "$iw\\" | tr '\n' ' ')" >&2
  return 1
}

# launch <install> <launcher (Windows path)> [arguments...]: runs a launcher to its end, and any
# promotion it handed off and the app host it started, with the stand-in host recording into the
# install; prints the exit code.
launch() {
  local inst=$1 exe=$2 rc
  shift 2
  VARNEL2_STANDIN_RECORD="$(win_of "$inst")\\hosts.jsonl" timeout 180 wine "$exe" "$@" </dev/null >/dev/null 2>&1
  rc=$?
  settle "$inst"
  echo "$rc"
}
hosts() { [[ -f "$1/hosts.jsonl" ]] && wc -l <"$1/hosts.jsonl" || echo 0; }
# check <install> [install_check options...]: prints the summary and any problems; fails on a problem.
check() {
  local inst=$1
  shift
  python3 "$checker" "$inst" "$(win_of "$inst")" "$@"
}

mkdir -p "$cw" "$installs"
rm -rf "$cw/image" "$cw/templates" "$cw/releases" "$servers/www" "$installs"/*

# --- Launchers for the test's server and key: the real one and the crash-point build. ---------
step "launchers for https://localhost:$port"
public_key="$(signing_key "$work/release.key")" || { echo "FAIL: signing key"; exit 1; }
launcher="$(test_launcher "$work" "$public_key" crash)" || { echo "FAIL: building the test launchers"; exit 1; }
crash_launcher="$(dirname "$launcher")/crash/varnel2-launcher.exe"

# --- Servers, stopped however the test ends. ---------------------------------------------------
serve 900
at_exit kill_install_processes

# --- Templates: an install of the release with the stand-in as its app host. ------------------
# update: the release installed, 1.0.77 and 1.0.78 still present, the pointer on the release.
img="$cw/image"
mkdir -p "$img/app/$release" "$cw/templates"
cp "$standin_exe" "$img/app/$release/varnel2.exe"
printf '{"version":"%s"}' "$release" >"$img/app/$release/version.json"
lay_out_install "$cw/templates/update" "$img" "$launcher" "$release"

# release <version> [filler MiB]: published and signed, made from the installed release; a filler
# of incompressible files makes the update take a few seconds.
release() {
  local from="$cw/templates/update/app/$release"
  if [[ -n "${2:-}" ]]; then
    from="$cw/filled-$1"
    rm -rf "$from" && cp -r "$cw/templates/update/app/$release" "$from" && mkdir -p "$from/data"
    local i
    for i in $(seq "$2"); do head -c 1048576 /dev/urandom >"$from/data/filler-$i.bin"; done
  fi
  pack_release "$1" "$from" "$cw/releases/$1" "$updates" >/dev/null || return 1
  sign_manifest "$1" "$work/release.key" "$base" "$updates" >/dev/null
}
sign_revocation "$work/release.key" "$updates" >/dev/null || fail "revocation list"

# not_ok <table>: each row that is not ok, as its first column and its verdict, on one line, so
# that the failure names them even where only the end of a long output is seen.
not_ok() { tail -n +2 "$1" | grep -vE '\| ok$' | awk -F ' [|] ' '{printf "%s: %s; ", $1, $NF}'; }

# A shell that runs its jobs in the background and waits for them at the end.
jobs_wait() {
  local pid
  for pid in $(jobs -p); do wait "$pid"; done
}

# =============================================================================================
crash_points() {
  # The channel carries the signed file list, and the release a few MiB of data that the files
  # template's installed release holds too: there only the launcher and version.json are fetched
  # by Range, while the other templates, lacking the data, fall back to the whole payload.
  file_list_args=()
  release 1.0.80 4 || { echo "FAIL: release 1.0.80"; exit 1; }
  cp -r "$cw/templates/update" "$cw/templates/files"
  cp -r "$cw/filled-1.0.80/data" "$cw/templates/files/app/$release/"
  # repair: the pointer names 1.0.78, which is gone; its previous version, the release, starts and
  # the maintenance phase records 1.0.78 as failed and points at the release.
  cp -r "$cw/templates/update" "$cw/templates/repair"
  rm -rf "$cw/templates/repair/app/1.0.78"
  printf '{"schema":1,"version":"1.0.78","previousVersion":"%s"}' "$release" >"$cw/templates/repair/updater/current.json"
  # promotion: 1.0.80 installed and pointed at, the root launcher still the older one. Both are
  # the crash-point build (1.0.80's with a release's trailing bytes), so the root launcher stops
  # at the hand-off and 1.0.80's copy, started by it, at each step of its promotion.
  cp -r "$cw/templates/update" "$cw/templates/promotion"
  rm -rf "$cw/templates/promotion/app/1.0.77" "$cw/templates/promotion/app/1.0.78"
  cp -r "$cw/releases/1.0.80" "$cw/templates/promotion/app/1.0.80"
  cp "$crash_launcher" "$cw/templates/promotion/varnel2-launcher.exe"
  { cat "$crash_launcher" && printf 'varnel2 release 1.0.80'; } >"$cw/templates/promotion/app/1.0.80/varnel2-launcher.exe"
  local entry
  printf '{"schema":1,"version":"1.0.80","previousVersion":"%s"}' "$release" >"$cw/templates/promotion/updater/current.json"
  # resume: the update template after a download of 1.0.80 that ended with its first piece, so
  # that staging holds the part and its binding, and the next download asks for the rest.
  local cut="$installs/resume-template"
  cp -r "$cw/templates/update" "$cut"
  cp "$crash_launcher" "$cut/crash-launcher.exe"
  VARNEL2_CRASH_POINT=download-partial launch "$cut" "$(win_of "$cut")\\crash-launcher.exe" >/dev/null
  rm -f "$cut/crash-launcher.exe" "$cut/hosts.jsonl"
  [[ -f "$cut/updater/staging/1.0.80/payload.zip.part" && -f "$cut/updater/staging/1.0.80/payload.resume.json" ]] ||
    fail "the cut download kept no part for the resume points: $(ls -R "$cut/updater/staging" 2>&1 | tr '\n' ' ')"
  cp -r "$cut" "$cw/templates/resume"

  # kind:point. update: the release is updated to 1.0.80; files: the same by the file list;
  # resume: the same from a cut download's part; promotion: the root launcher hands promotion to
  # 1.0.80's copy, which replaces it; repair: the maintenance phase rolls the pointer back from a
  # missing version.
  local points=(
    files:files-bound files:files-staged update:files-fallback
    update:tmp-written-state.json update:ratchet-written update:staging-created update:download-bound
    update:download-partial resume:resume-accepted resume:resume-partial update:download-complete update:payload-renamed update:digest-checked update:extract-partial
    update:extract-done update:version-committed update:tmp-written-current.json update:pointer-written
    update:failed-versions-cleared update:pruned-one
    promotion:promotion-handed-off promotion:promoter-waited promotion:promotion-new-written
    promotion:promotion-prev-written promotion:promotion-swapped
    repair:repair-state-written repair:repair-pointer-written
  )
  # VARNEL2_CRASH_POINTS_ONLY="point ..." runs only those.
  if [[ -n "${VARNEL2_CRASH_POINTS_ONLY:-}" ]]; then
    local only=() p
    for entry in "${points[@]}"; do
      for p in $VARNEL2_CRASH_POINTS_ONLY; do [[ "${entry#*:}" == "$p" ]] && only+=("$entry"); done
    done
    points=("${only[@]}")
  fi
  mkdir -p "$cw/rows"
  rm -f "$cw/rows"/*
  for entry in "${points[@]}"; do
    local kind=${entry%%:*} point=${entry#*:}
    local inst="$installs/$point" iw
    iw="$(win_of "$inst")"
    cp -r "$cw/templates/$kind" "$inst"
    local crash_at="$iw\\crash-launcher.exe" promoted=()
    if [[ "$kind" == promotion ]]; then
      crash_at="$iw\\varnel2-launcher.exe"
      promoted=(--promoted)
    else
      cp "$crash_launcher" "$inst/crash-launcher.exe"
    fi
    # The crash runs one after another; the real launcher's runs (each held by its keep-alive for
    # the app host's parent check) go on in the background. A copy the root launcher handed
    # promotion to names the point it stopped at in crash-record.txt (it has no parent to read its
    # exit code).
    local rc
    rc="$(VARNEL2_CRASH_POINT="$point" VARNEL2_CRASH_RECORD="$iw\\crash-record.txt" launch "$inst" "$crash_at")"
    local seen
    seen="$(check "$inst" --describe)"
    (
      local row="$point | crash: exit $rc, $seen"
      local verdict=ok
      [[ "$rc" == 97 ]] || grep -qxF "$point" "$inst/crash-record.txt" 2>/dev/null ||
        verdict="point not reached (exit $rc)"
      local n out2 rc2 out3 rc3
      n="$(hosts "$inst")"
      rc2="$(launch "$inst" "$iw\\varnel2-launcher.exe")"
      out2="$(check "$inst" --hosts-before "$n")"
      # The second run only has to start a complete version; the rest may still be under way.
      grep -qE '^PROBLEM: ([0-9]+ app hosts|app host|started version)' <<<"$out2" && verdict="run 2: $out2"
      ((rc2 == 0)) || verdict="run 2 exit $rc2"
      row+=" | run 2: exit $rc2, $(head -1 <<<"$out2")"
      n="$(hosts "$inst")"
      rc3="$(launch "$inst" "$iw\\varnel2-launcher.exe")"
      if ! out3="$(check "$inst" --hosts-before "$n" --pointer 1.0.80 "${promoted[@]}")"; then
        verdict="run 3: $(grep PROBLEM <<<"$out3" | tr '\n' ' ')"
      fi
      ((rc3 == 0)) || verdict="run 3 exit $rc3"
      row+=" | run 3: exit $rc3, $(head -1 <<<"$out3") | $verdict"
      echo "$row" >"$cw/rows/$point"
    ) &
  done
  step "crash runs done; waiting for the real launcher's runs"
  jobs_wait
  {
    echo "point | crash run and what it left | next start | one more run | verdict"
    for entry in "${points[@]}"; do cat "$cw/rows/${entry#*:}" 2>/dev/null || echo "${entry#*:} | no result"; done
  } | tee "$cw/crash-points-table.txt"
  local bad
  bad="$(grep -vcE '\| ok$' "$cw/crash-points-table.txt")"
  ((bad > 1)) && fail "$((bad - 1)) point(s) did not converge: $(not_ok "$cw/crash-points-table.txt") (table above, also in $cw/crash-points-table.txt)"
}

# =============================================================================================
random_kills() {
  local rounds="${VARNEL2_KILL_ROUNDS:-4}" seed="${VARNEL2_KILL_SEED:-$(date +%s)}"
  release 1.0.80 64 || { echo "FAIL: release 1.0.80"; exit 1; }
  # How long an uninterrupted update takes here: the crash-point build with no point chosen is the
  # same program with a short wait for its host, so its run time is the update's.
  local inst="$installs/calibrate" t0 t1
  cp -r "$cw/templates/update" "$inst"
  cp "$crash_launcher" "$inst/crash-launcher.exe"
  t0="$(date +%s%3N)"
  launch "$inst" "$(win_of "$inst")\\crash-launcher.exe" >/dev/null
  t1="$(date +%s%3N)"
  local span=$((t1 - t0))
  check "$inst" --pointer 1.0.80 >/dev/null || fail "the uninterrupted update did not converge: $(check "$inst" --pointer 1.0.80)"
  step "rounds: $rounds, seed: $seed (replay: VARNEL2_KILL_SEED=$seed VARNEL2_KILL_ROUNDS=$rounds); an update takes $span ms"
  RANDOM=$seed
  mkdir -p "$cw/rows"
  rm -f "$cw/rows"/*
  local i
  for i in $(seq "$rounds"); do
    inst="$installs/round-$i"
    local iw
    iw="$(win_of "$inst")"
    cp -r "$cw/templates/update" "$inst"
    local delay=$(((RANDOM * 32768 + RANDOM) % (span + 1000) + 100))
    local killed
    killed="$(VARNEL2_STANDIN_RECORD="$iw\\hosts.jsonl" timeout 120 wine "$helper_exe" kill-after "$delay" \
      "$iw\\varnel2-launcher.exe" </dev/null 2>/dev/null | tr -d '\r')"
    settle "$inst"
    local seen
    seen="$(check "$inst" --describe)"
    (
      local verdict=ok n rc2 out2 rc3 out3
      n="$(hosts "$inst")"
      rc2="$(launch "$inst" "$iw\\varnel2-launcher.exe")"
      out2="$(check "$inst" --hosts-before "$n")"
      grep -qE '^PROBLEM: ([0-9]+ app hosts|app host|started version)' <<<"$out2" && verdict="run 2: $out2"
      ((rc2 == 0)) || verdict="run 2 exit $rc2"
      n="$(hosts "$inst")"
      rc3="$(launch "$inst" "$iw\\varnel2-launcher.exe")"
      out3="$(check "$inst" --hosts-before "$n" --pointer 1.0.80)" || verdict="run 3: $(grep PROBLEM <<<"$out3" | tr '\n' ' ')"
      ((rc3 == 0)) || verdict="run 3 exit $rc3"
      echo "$i | ${delay} ms: $killed | $seen | run 2: exit $rc2, $(head -1 <<<"$out2") | run 3: exit $rc3, $(head -1 <<<"$out3") | $verdict" >"$cw/rows/$i"
    ) &
  done
  step "kills done; waiting for the clean starts"
  jobs_wait
  {
    echo "round | kill after | what the kill left | next start | one more run | verdict"
    for i in $(seq "$rounds"); do cat "$cw/rows/$i" 2>/dev/null || echo "$i | no result"; done
  } | tee "$cw/random-kills-table.txt"
  local bad
  bad="$(grep -vcE '\| ok$' "$cw/random-kills-table.txt")"
  ((bad > 1)) && fail "$((bad - 1)) round(s) did not converge (seed $seed): $(not_ok "$cw/random-kills-table.txt")"
}

# =============================================================================================
concurrent() {
  # An update long enough that every other launcher meets the lock held.
  release 1.0.80 64 || { echo "FAIL: release 1.0.80"; exit 1; }
  local inst="$installs/eight" iw
  iw="$(win_of "$inst")"
  cp -r "$cw/templates/update" "$inst"
  : >"$servers/nginx-access.log"
  step "eight launchers at once"
  local i pids=() rcs=()
  for i in $(seq 8); do
    VARNEL2_STANDIN_RECORD="$iw\\hosts.jsonl" timeout 180 wine "$iw\\varnel2-launcher.exe" "launcher-$i" \
      </dev/null >/dev/null 2>&1 &
    pids+=($!)
  done
  for i in "${pids[@]}"; do
    wait "$i"
    rcs+=($?)
  done
  settle "$inst" || fail "promotion handed off by the eight did not end"
  [[ "${rcs[*]}" == "0 0 0 0 0 0 0 0" ]] || fail "exit codes: ${rcs[*]}"
  local started
  started="$(python3 -c 'import json,sys; print(" ".join(sorted(json.loads(l)["args"][0] + "=" + json.loads(l)["exe"].split("\\")[-2] for l in open(sys.argv[1]))))' "$inst/hosts.jsonl" 2>&1)"
  echo "app hosts started: $started"
  [[ "$(wc -w <<<"$started")" == 8 ]] || fail "not every launcher started an app host: $started"
  [[ "$(tr ' ' '\n' <<<"$started" | grep -vc "=$release\$")" == 0 ]] ||
    fail "every host should be $release (all started before the update was committed): $started"
  local payload_gets revocation_gets
  payload_gets="$(grep -c 'GET /varnel2/updates/payload-1.0.80.zip ' "$servers/nginx-access.log")"
  revocation_gets="$(grep -c 'GET /varnel2/updates/revocation.json ' "$servers/nginx-access.log")"
  echo "nginx: payload fetched $payload_gets time(s), revocation list $revocation_gets time(s)"
  ((payload_gets == 1)) || fail "the payload was downloaded $payload_gets times"
  # Only a launcher that held the lock reaches the network; a second one that got the lock later
  # would have found the pointer changed and logged POINTER_SUPERSEDED.
  ((revocation_gets == 1)) || fail "$revocation_gets launchers maintained the install"
  # The update is logged once, by the launcher that installed it; the root launcher's promotion to
  # 1.0.80's copy is logged once, after a copy handed off by one launcher met another still
  # running ("rootLocked") as often as that happened, and a later start finishes one that every
  # such meeting deferred.
  local other installed_lines
  installed_lines="$(grep -cE '^[0-9TZ:.-]+ UPDATE_INSTALLED local=1\.0\.79 remote=1\.0\.80 fetched=' "$inst/updater/update.log")"
  [[ "$installed_lines" == 1 ]] || fail "UPDATE_INSTALLED logged $installed_lines times: $(cat "$inst/updater/update.log")"
  other="$(grep -vE '^[0-9TZ:.-]+ (UPDATE_INSTALLED local=1\.0\.79 remote=1\.0\.80 fetched=.*|LAUNCHER_PROMOTED local=1\.0\.80|LAUNCHER_PROMOTION_DEFERRED local=1\.0\.80 rootLocked)$' \
    "$inst/updater/update.log")"
  [[ -z "$other" ]] || fail "a launcher wrote to the log: $other"
  if ! grep -q ' LAUNCHER_PROMOTED ' "$inst/updater/update.log"; then
    echo "every hand-off met a running root launcher; one more start"
    launch "$inst" "$iw\\varnel2-launcher.exe" >/dev/null
  fi
  [[ "$(grep -c ' LAUNCHER_PROMOTED ' "$inst/updater/update.log")" == 1 ]] ||
    fail "LAUNCHER_PROMOTED not logged once: $(cat "$inst/updater/update.log")"
  check "$inst" --pointer 1.0.80 --promoted || fail "the install is not consistent after the eight launchers"

  step "a run with nothing startable meets a pointer another launcher changed"
  inst="$installs/terminal"
  iw="$(win_of "$inst")"
  cp -r "$cw/templates/update" "$inst"
  rm -rf "$inst/app/1.0.77"
  for v in 1.0.78 "$release"; do printf 'not a program' >"$inst/app/$v/varnel2.exe"; done
  : >"$inst/updater/update.log"
  VARNEL2_STANDIN_RECORD="$iw\\hosts.jsonl" timeout 180 wine "$iw\\varnel2-launcher.exe" </dev/null >/dev/null 2>&1 &
  local terminal=$!
  local box
  box="$(probe box-text Varnel2 60000)" || fail "no message box from the run with nothing startable"
  echo "box: $(tr '\n' ' ' <<<"$box")"
  # While the box is up, a prefetch run (which starts nothing) updates the install. It hands
  # promotion to 1.0.80's copy too, which meets the root launcher with the box still running.
  local rc
  rc="$(launch "$inst" "$iw\\varnel2-launcher.exe" --prefetch)"
  ((rc == 0)) || fail "prefetch run exit $rc"
  check "$inst" --pointer 1.0.80 >/dev/null || fail "the prefetch run did not update: $(check "$inst")"
  grep -q ' LAUNCHER_PROMOTION_DEFERRED local=1.0.80 rootLocked$' "$inst/updater/update.log" ||
    fail "the prefetch run's promotion did not meet the running root launcher: $(cat "$inst/updater/update.log")"
  : >"$inst/updater/update.log"
  local state_before
  state_before="$(cat "$inst/updater/state.json" 2>/dev/null)"
  probe close Varnel2 >/dev/null
  wait "$terminal"
  rc=$?
  ((rc == 2)) || fail "the run with nothing startable exited with $rc"
  [[ ! -s "$inst/updater/update.log" ]] || fail "the terminal run logged: $(cat "$inst/updater/update.log")"
  [[ "$(cat "$inst/updater/state.json" 2>/dev/null)" == "$state_before" ]] ||
    fail "the terminal run wrote the state: $(cat "$inst/updater/state.json")"
  [[ ! -s "$inst/hosts.jsonl" ]] || fail "an app host started: $(cat "$inst/hosts.jsonl")"
}

case "$mode" in
  crash-points) crash_points ;;
  random-kills) random_kills ;;
  concurrent) concurrent ;;
  *) echo "usage: launcher_convergence_e2e.sh crash-points|random-kills|concurrent ..."; exit 2 ;;
esac

e2e_end
