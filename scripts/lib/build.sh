# Configure and build helpers. Sourced, not run.
_build_lib_dir="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
source "$_build_lib_dir/common.sh"

# build_preset <preset> [extra cmake -D arguments...]
build_preset() {
  local preset="$1"; shift
  log "configuring and building '$preset'"
  (cd "$repo_root" && cmake --preset "$preset" "$@" >/dev/null && cmake --build --preset "$preset")
}

# build_targets <preset> <target...>: configures the preset's build folder if need be and builds
# just those targets (the benchmarks are left out of the default build).
build_targets() {
  local preset="$1"; shift
  (cd "$repo_root" && cmake --preset "$preset" >/dev/null && cmake --build --preset "$preset" --target "$@")
}
