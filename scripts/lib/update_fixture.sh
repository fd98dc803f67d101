# What the update demo and the end-to-end tests set up: a launcher built for a loopback update
# server and a signing key, an install laid out as an earlier update left it, and releases packed
# and signed with the release tool. Sourced (it sources wine.sh); uses the Wine environment
# (wine_env, or e2e_begin for a test) and $publish_exe naming varnel2-publish.exe. The tests'
# frame, servers and installs are in the files sourced here.
_fixture_dir="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
source "$_fixture_dir/wine.sh"
source "$_fixture_dir/fixture_frame.sh"
source "$_fixture_dir/fixture_servers.sh"
source "$_fixture_dir/fixture_installs.sh"

# Programs under Wine take Z: paths for files outside the prefix.
winz() { local p="$1"; printf 'Z:%s' "${p//\//\\}"; }
publish() { wine "$publish_exe" "$@" </dev/null | tr -d '\r'; }

# signing_key <key file>: makes the key the first time; prints its public half.
signing_key() {
  if [[ ! -f "$1" ]]; then publish keygen --out "$(winz "$1")" >/dev/null || return 1; fi
  # Made under Wine, the file has the umask's mode bits; the release command wants owner-only.
  chmod 600 "$1"
  publish public-key --key "$(winz "$1")"
}

# build_launcher_for <build dir> <port> <public key> [other targets...]: the product's launcher
# built for https://localhost:<port> and that key (with any other targets named); prints the
# program's path. Configured only when the build folder was made for another source, port or key;
# a lock beside the folder lets tests that share it run side by side.
build_launcher_for() {
  local dir=$1 port=$2 key=$3
  shift 3
  mkdir -p "$(dirname "$dir")"
  (
    flock 9
    cd "$repo_root" || exit 1
    if ! grep -qxF "CMAKE_HOME_DIRECTORY:INTERNAL=$repo_root" "$dir/CMakeCache.txt" 2>/dev/null ||
      ! grep -qE "^VARNEL2_UPDATE_BASE_URL:[A-Z]+=https://localhost:$port\$" "$dir/CMakeCache.txt" ||
      ! grep -qF "VARNEL2_UPDATE_PUBLIC_KEY:" "$dir/CMakeCache.txt" ||
      [[ "$(sed -n 's/^VARNEL2_UPDATE_PUBLIC_KEY:[A-Z]*=//p' "$dir/CMakeCache.txt")" != "$key" ]]; then
      cmake --preset windows -B "$dir" -DBUILD_TESTING=OFF \
        -DVARNEL2_UPDATE_BASE_URL="https://localhost:$port" -DVARNEL2_UPDATE_PUBLIC_KEY="$key" >/dev/null || exit 1
    fi
    cmake --build "$dir" --target varnel2-launcher "$@" -j2 >/dev/null
  ) 9>"$dir.lock" || return 1
  printf '%s' "$dir/launcher/bin/varnel2-launcher.exe"
}

# The port the e2e_setup test builds the tests' launchers for, in the Windows build itself.
e2e_default_port=47453

# e2e_launchers <windows build dir> <port> <public key>: that build's varnel2-launcher-e2e and its
# crash-point build, for https://localhost:<port> and that key (only their identity's module and
# program file are compiled; every other object is the build's own); prints the launcher's path,
# the crash-point build is crash/varnel2-launcher.exe beside it. The identity is rewritten only
# when it changes, under a lock beside the programs' folder.
e2e_launchers() {
  local out="$1/launcher/bin/e2e" identity
  identity="$(e2e_identity "$2" "$3")"
  mkdir -p "$out"
  (
    flock 9
    [[ "$(cat "$out/identity.cmake" 2>/dev/null)" == "$identity" ]] || printf '%s\n' "$identity" >"$out/identity.cmake"
    cmake --build "$1" --target varnel2-launcher-e2e varnel2-launcher-e2e-crash >/dev/null
  ) 9>"$out.lock" || return 1
  printf '%s' "$out/varnel2-launcher.exe"
}
e2e_identity() { printf 'set(VARNEL2_UPDATE_BASE_URL "https://localhost:%s")\nset(VARNEL2_UPDATE_PUBLIC_KEY "%s")' "$1" "$2"; }

# test_launcher <key dir> <public key> [crash]: prints the path of the launcher for
# https://localhost:$port and that key (with its crash-point build as crash/varnel2-launcher.exe
# beside it when "crash" is given). The ones the e2e_setup test built in the Windows build ($build)
# when they are for this port and key; else a build of their own, in <key dir>/launcher-build
# (launcher-build-<port> for a port other than e2e_setup's).
test_launcher() {
  local dir=$1 key=$2 build_dir="$1/launcher-build" built="$build/launcher/bin/e2e"
  if [[ "$(cat "$built/identity.cmake" 2>/dev/null)" == "$(e2e_identity "$port" "$key")" &&
    -f "$built/varnel2-launcher.exe" && -f "$built/crash/varnel2-launcher.exe" ]]; then
    printf '%s' "$built/varnel2-launcher.exe"
    return
  fi
  [[ "$port" == "$e2e_default_port" ]] || build_dir+="-$port"
  build_launcher_for "$build_dir" "$port" "$key" ${3:+varnel2-launcher-crash}
}

# image_and_launcher <image dir> <key dir>: the install image of $build laid out at <image dir>;
# the tests' signing key (<key dir>/release.key, made the first time) in $public_key; in $launcher
# the launcher for https://localhost:$port and that key (test_launcher). Ends the test when one
# cannot be made.
image_and_launcher() {
  local image=$1 dir=$2
  rm -rf "$image"
  cmake --install "$build" --prefix "$image" >/dev/null || { echo "FAIL: cmake --install"; exit 1; }
  public_key="$(signing_key "$dir/release.key")" || { echo "FAIL: signing key"; exit 1; }
  launcher="$(test_launcher "$dir" "$public_key")" || { echo "FAIL: building the test launcher"; exit 1; }
}

# lay_out_install <install dir> <image dir> <launcher> <release>: the image with the launcher at
# the root and in the release's folder, 1.0.77 and 1.0.78 still present, the pointer on the release.
lay_out_install() {
  local inst=$1 release=$4 old
  rm -rf "$inst"
  cp -r "$2" "$inst"
  cp "$3" "$inst/varnel2-launcher.exe"
  cp "$3" "$inst/app/$release/varnel2-launcher.exe"
  for old in 1.0.77 1.0.78; do
    cp -r "$inst/app/$release" "$inst/app/$old"
    printf '{"version":"%s"}' "$old" >"$inst/app/$old/version.json"
  done
  mkdir -p "$inst/updater"
  printf '{"schema":1,"version":"%s","previousVersion":"1.0.78"}' "$release" >"$inst/updater/current.json"
}

# pack_release <version> <installed version dir> <release dir> <updates dir>: a release folder
# made from an installed version, packed into <updates dir>/payload-<version>.zip. Its launcher
# differs from the installed one, as a real release's would: the same program with a trailing
# marker (Windows ignores data after the image).
pack_release() {
  local version=$1 dir=$3
  rm -rf "$dir" && mkdir -p "$(dirname "$dir")" && cp -r "$2" "$dir"
  printf '{"version":"%s"}' "$version" >"$dir/version.json"
  printf 'varnel2 release %s' "$version" >>"$dir/varnel2-launcher.exe"
  publish pack --version "$version" --from "$(winz "$dir")" --out "$(winz "$4/payload-$version.zip")"
}

# The seal options of the documents signed below (varnel2-publish's SEAL options; none: the
# defaults, generation 0 sealed by the signing key for 30 days), and the manifest's publication
# time (none: now).
seal_args=()
manifest_time=""
# The rollout options of the manifests signed below (none: offered to all at once).
rollout_args=()
# The file-list options of the manifests signed below. The tests of the whole payload's download
# (resume, tampering, every crash point of it) sign without the list; a test of what launchers make
# of the list empties this.
file_list_args=(--no-file-list)

# sign_manifest <version> <key file> <base url> <updates dir> [payload url]: channel.json for the
# release, whose payload is <updates dir>/payload-<version>.zip (served at <base url> unless the
# payload's URL is given).
sign_manifest() {
  rm -f "$4/channel.json"
  publish manifest --key "$(winz "$2")" --version "$1" --url "${5:-$3/payload-$1.zip}" \
    --zip "$(winz "$4/payload-$1.zip")" --min-supported 1.0.70 --published-at "${manifest_time:-$(date +%s)}" \
    --channel-url "$3/channel.json" "${seal_args[@]}" "${rollout_args[@]}" "${file_list_args[@]}" \
    --out "$(winz "$4/channel.json")"
}

# sign_revocation <key file> <updates dir> [version...]: a revocation list of the versions given
# (none: nothing revoked).
sign_revocation() {
  local key=$1 dir=$2
  shift 2
  rm -f "$dir/revocation.json"
  publish revoke --key "$(winz "$key")" --issued-at "$(date +%s)" "${seal_args[@]}" --out "$(winz "$dir/revocation.json")" "$@"
}

# test_code_signing <dir>: a throwaway certificate authority and a code-signing certificate it
# issued, made once in <dir>: ca.pem, codesign.pem and codesign.key (owner-only), and codesign.p12
# with its pass phrase in codesign.pass (owner-only). For tests and the demo only.
test_code_signing() {
  local d=$1
  [[ -f "$d/codesign.p12" ]] && return 0
  mkdir -p "$d" && (
    umask 077
    cd "$d" &&
      openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem -days 3650 \
        -subj "/CN=Varnel2 Test Code Signing CA" -addext "basicConstraints=critical,CA:TRUE" \
        -addext "keyUsage=critical,keyCertSign,cRLSign" &&
      openssl req -newkey rsa:2048 -nodes -keyout codesign.key -out codesign.csr \
        -subj "/CN=Varnel2 Test Publisher/O=Varnel2 Test" &&
      printf 'basicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature\nextendedKeyUsage=codeSigning\n' >codesign.ext &&
      openssl x509 -req -in codesign.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out codesign.pem \
        -days 3650 -extfile codesign.ext &&
      openssl rand -hex 16 >codesign.pass &&
      openssl pkcs12 -export -inkey codesign.key -in codesign.pem -certfile ca.pem -out codesign.p12 \
        -passout "file:codesign.pass" &&
      chmod 644 ca.pem codesign.pem
  ) >/dev/null 2>&1
}

# next_version <version>: the version with its patch number one higher.
next_version() { local v=$1; printf '%s.%d' "${v%.*}" $((${v##*.} + 1)); }

# release_image <image dir> <launcher> <version> <dest>: a copy of an install image whose version
# folder is <version>, with the given launcher at the root and in the version folder (followed by a
# marker naming the version, as a real release's launcher differs from the one before).
release_image() {
  local image=$1 launcher=$2 version=$3 dest=$4 from
  rm -rf "$dest" && cp -r "$image" "$dest" || return 1
  from="$(ls "$dest/app")"
  [[ "$from" == "$version" ]] || mv "$dest/app/$from" "$dest/app/$version"
  printf '{"version":"%s"}' "$version" >"$dest/app/$version/version.json"
  cp "$launcher" "$dest/app/$version/varnel2-launcher.exe"
  printf 'varnel2 release %s' "$version" >>"$dest/app/$version/varnel2-launcher.exe"
  cp "$dest/app/$version/varnel2-launcher.exe" "$dest/varnel2-launcher.exe"
}
