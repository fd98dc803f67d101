# What the two halves of the installed product's end-to-end test share (product_update_e2e.sh,
# product_rollout_e2e.sh, run side by side): sourced by each after its arguments are read, with
# the test's name. The install image laid out on C:, the real launcher built for a loopback update
# server and the tests' signing key ($release_key, made by the e2e_setup test), the real app host,
# and nginx serving signed releases over TLS, from a work folder of the test's own.
# Only what users start is started: the root launcher, as the Start-menu shortcut does.
# The app host must show its window each time (it only does so once it trusts its launcher).
# VARNEL2_E2E_PORT picks the loopback port the test launcher is built for (default 47453).
source "$src/scripts/lib/update_fixture.sh"
e2e_begin "$1"

base="https://localhost:$port/varnel2/updates"
install_at varnel2-e2e
key_dir="$work"
release_key="$key_dir/release.key"
work="$work/$e2e_name"
servers="$work/servers"
updates="$servers/www/varnel2/updates"

mkdir -p "$work"
rm -rf "$work/releases" "$servers/www" "$servers/nginx-access.log"

# --- The install image and a launcher of this build for the test's own server and key. -------
step "install image and the launcher for https://localhost:$port"
image_and_launcher "$work/image" "$key_dir"

# --- Servers and the install's processes, stopped however the test ends. ---------------------
# Each start below gets freshly started servers (a server that went away between starts, seen
# once, cause unknown, cannot pass for a launcher fault).
serve
at_exit kill_install_processes

# --- An install of 1.0.79 with two older versions, as an earlier update left it. -------------
lay_out_install "$inst" "$work/image" "$launcher" "$release"

# release <version>: a release made from the version first installed (kept aside: the install
# prunes it), packed into payload-<version>.zip.
mkdir -p "$work/releases" && cp -r "$inst/app/$release" "$work/releases/base"
release() { pack_release "$1" "$work/releases/base" "$work/releases/$1" "$updates" >/dev/null; }
# manifest <version> <key file>: channel.json for the release, signed with the key.
manifest() { sign_manifest "$1" "$2" "$base" "$updates" >/dev/null; }

# start <version the host must run>: the root launcher started (fixture's app_start) with freshly
# started servers.
start() {
  serve
  app_start "$1"
}

staging_empty() { [[ -z "$(ls -A "$inst/updater/staging" 2>/dev/null)" ]]; }
