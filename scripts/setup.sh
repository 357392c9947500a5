#!/usr/bin/env bash
# Sets a Debian 12 machine up for Plorin and builds it.
#   scripts/setup.sh start [-DSETTING=VALUE…] [plorin arguments…]
#                                               install, build (release) and start the program
#   scripts/setup.sh test                       install, build (sanitizers) and run every test,
#                                               then build, install and check the Debian package
#   scripts/setup.sh package [-DSETTING=VALUE…]  install, build (release) and make the Debian
#                                               package build/package/plorin_<version>_amd64.deb
# -D arguments are the build settings of the README (cloud sync, owner tools, update server),
# handed to CMake; the tree keeps them for later runs until they are set again.
# Run as root, or as a user who may use sudo (package installs, and the test run's install and
# removal of the package it checks, ask for it). Builds are incremental: a second run only
# rebuilds what changed, and with ccache (installed here) a fresh clone in another folder
# reuses the objects of an earlier one.
set -euo pipefail

usage() {
  echo "usage: $0 start [-DSETTING=VALUE…] [plorin arguments…] | test | package [-DSETTING=VALUE…]"
}
mode=${1:-start}
[ $# -gt 0 ] && shift
case "$mode" in -h|--help) usage; exit 0 ;; esac
# Leading -D arguments are build settings for CMake, before any of the program's own.
settings=()
while [ $# -gt 0 ] && [[ "$1" == -D?* ]]; do settings+=("$1"); shift; done
if [ "$mode" = test ] && [ ${#settings[@]} -gt 0 ]; then
  echo "$0: the test run builds with the default settings; -D is for start and package" >&2
  exit 2
fi
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
jobs=$(nproc)
# Browser flows and process tests wait more than they compute: on a small machine twice the cores
# keeps them busy; on a large one memory, not the cores, is the limit.
ctest_jobs=$(( jobs < 8 ? jobs * 2 : jobs + 4 ))
fuzz_targets=(graph_line_fuzz mission_state_fuzz)

as_root() {
  if [ "$(id -u)" = 0 ]; then "$@"; else sudo "$@"; fi
}

build_packages=(
  build-essential cmake ninja-build pkg-config git python3 ccache lld
  nlohmann-json3-dev libspdlog-dev libfmt-dev libasio-dev libcpp-httplib-dev
  libcurl4-openssl-dev libbrotli-dev libssl-dev libicu-dev libhowardhinnant-date-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  libgtk-3-dev libwebkit2gtk-4.1-dev libsodium-dev libnotify-dev
  libsentencepiece-dev libsimdjson-dev unzip openssl
  # The Secret Service keychain module.
  libsecret-1-dev
  # Mail: MIME parsing and building.
  libgmime-3.0-dev
  tmux
  # The window's fonts: symbols such as the copy mark "⧉" (Noto Sans Math), Korean and emoji.
  fonts-noto-core fonts-noto-cjk fonts-noto-color-emoji
)
# Browser, window and fuzz tests.
# The browser flows run in Chromium's headless shell (a fifth less CPU than the full browser run
# headless, which they fall back to without it).
test_packages=(chromium chromium-headless-shell xvfb xauth xdotool x11-utils imagemagick dbus dbus-x11 minisign clang-16 libfuzzer-16-dev libclang-rt-16-dev
  sentencepiece python3-onnx python3-numpy
  # A real Secret Service for the keychain test (run under dbus-run-session).
  gnome-keyring dbus-bin libsecret-tools
  # Mail peers: an IMAP server and an SMTP server the mail tests start on loopback.
  dovecot-imapd python3-aiosmtpd
  # The hosted-database stand-in of the cloud tests: a PostgreSQL server and its Python driver.
  postgresql python3-psycopg2
  # The browser stand-in of the Google sign-in test (follows the authorization redirect), and
  # the page fetch of the package check.
  curl
  # The package check: Debian's package linter and the desktop entry and AppStream validators.
  lintian desktop-file-utils appstream)

install_packages() {
  local missing=()
  for p in "$@"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
  done
  if [ ${#missing[@]} -gt 0 ]; then
    echo "==> installing ${missing[*]}"
    as_root env DEBIAN_FRONTEND=noninteractive apt-get update -qq
    as_root env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${missing[@]}"
  fi
}

check_node() {
  # Node.js comes with the machine; Debian's own is too old for the front-end tools.
  if ! command -v node >/dev/null || ! command -v npm >/dev/null; then
    echo "Node.js 20.19 or newer (with npm) is needed on PATH" >&2
    exit 1
  fi
  if ! node -e 'const [a,b]=process.versions.node.split(".").map(Number); process.exit(a>20||(a===20&&b>=19)?0:1)'; then
    echo "Node.js 20.19 or newer is needed (found $(node --version))" >&2
    exit 1
  fi
}

install_frontend() {
  local stamp="$root/frontend/node_modules/.plorin-lock"
  if [ ! -f "$stamp" ] || ! cmp -s "$root/frontend/package-lock.json" "$stamp"; then
    echo "==> npm ci"
    (cd "$root/frontend" && npm ci --no-audit --no-fund)
    cp "$root/frontend/package-lock.json" "$stamp"
  fi
}

# The local MCP server's SDK and bundler (the build bundles it into one script).
install_mcp_server() {
  local stamp="$root/local-mcp-server/node_modules/.plorin-lock"
  if [ ! -f "$stamp" ] || ! cmp -s "$root/local-mcp-server/package-lock.json" "$stamp"; then
    echo "==> npm ci (local MCP server)"
    (cd "$root/local-mcp-server" && npm ci --no-audit --no-fund)
    cp "$root/local-mcp-server/package-lock.json" "$stamp"
  fi
}

# The compiler cache: paths under the checkout are hashed relative to it (base folder) and the
# working folder is not hashed, so a clone in another folder hits the objects of this one.
launcher_args=()
use_ccache() {
  command -v ccache >/dev/null || return 0
  export CCACHE_BASEDIR="$root" CCACHE_NOHASHDIR=1
  # Without these the cache refuses every unit built with the precompiled header.
  export CCACHE_SLOPPINESS=pch_defines,time_macros,include_file_mtime,include_file_ctime
  launcher_args=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
  # Trees configured elsewhere (the fuzz build of scripts/fuzz.sh) take the launcher from here.
  export CMAKE_C_COMPILER_LAUNCHER=ccache CMAKE_CXX_COMPILER_LAUNCHER=ccache
  # The front-end bundles (cmake/frontend.cmake), beside the compiler cache: a fresh or disabled
  # compiler cache starts the front end cold as well.
  if [ -z "${CCACHE_DISABLE:-}" ] && [ -z "${PLORIN_FRONTEND_CACHE+set}" ]; then
    export PLORIN_FRONTEND_CACHE="$(ccache -k cache_dir 2>/dev/null || echo "$HOME/.cache/ccache")-frontend"
  fi
}

# configure_and_build DIR [BUILD OPTIONS…] [-- CONFIGURE OPTIONS…]
# Configures every time (quick once configured), so options added here reach existing trees.
configure_and_build() {
  local dir=$1; shift
  local build_args=()
  while [ $# -gt 0 ] && [ "$1" != -- ]; do build_args+=("$1"); shift; done
  [ $# -gt 0 ] && shift
  cmake -S "$root" -B "$dir" -G Ninja "${launcher_args[@]}" "$@" >"$dir.configure.log" 2>&1 ||
    { cat "$dir.configure.log" >&2; exit 1; }
  cmake --build "$dir" -j "$jobs" "${build_args[@]}"
}

# The Debian package, from a release tree of its own: no tests or benchmarks, and no development
# checkout compiled in (the secret guard's repository, the connectors' development fixture).
build_package() {
  # The build's own output goes to stderr: stdout is the package's path alone.
  # -O2, as Debian builds its packages (and about a tenth faster to compile than -O3).
  # In batches, which take a third less compile time; the start build stays file by file,
  # so a file that only compiles beside its batch neighbours still fails there.
  configure_and_build "$root/build/package" -- -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_CXX_FLAGS_RELEASE="-O2 -DNDEBUG" -DCMAKE_C_FLAGS_RELEASE="-O2 -DNDEBUG" \
    -DPLORIN_BUILD_TESTS=OFF -DPLORIN_BUILD_BENCH=OFF -DPLORIN_SOURCE_CHECKOUT= \
    -DPLORIN_UNITY=ON ${settings[@]+"${settings[@]}"} >&2
  rm -f "$root"/build/package/plorin_*.deb
  (cd "$root/build/package" && cpack -G DEB >cpack.log 2>&1) ||
    { cat "$root/build/package/cpack.log" >&2; return 1; }
  ls "$root"/build/package/plorin_*_amd64.deb
}

# Everything a build needs beside the Debian packages: Node.js, both npm trees, ONNX Runtime
# and the compiler cache.
prepare_build() {
  check_node
  # The three are independent and each mostly waits on one core (npm's unpacking, the download):
  # side by side on a small machine.
  install_mcp_server &
  local mcp=$!
  bash "$root/scripts/fetch_onnxruntime.sh" &
  local ort=$!
  # Called plainly: in a `||` list errexit would be off inside it, and a failed npm ci would
  # still leave the stamp that says the tree is installed.
  install_frontend
  local failed=0
  wait "$mcp" || failed=1
  wait "$ort" || failed=1
  [ "$failed" = 0 ] || exit 1
  use_ccache
  mkdir -p "$root/build"
}

case "$mode" in
  start)
    install_packages "${build_packages[@]}"
    prepare_build
    # Only what runs: the program, with the broker, the companions and the embedded front end
    # it depends on; the tests and benchmarks are targets of the same tree, built on demand.
    configure_and_build "$root/build/release" --target plorin -- -DCMAKE_BUILD_TYPE=Release \
      ${settings[@]+"${settings[@]}"}
    exec "$root/build/release/bin/plorin" "$@"
    ;;
  test)
    install_packages "${build_packages[@]}" "${test_packages[@]}"
    prepare_build
    status=0
    # The fuzz targets and the package build at idle priority from the start: they take only
    # the cores the sanitizer build (its single-threaded steps, its last long units, the links)
    # and the tests (their waits on processes, browsers and time-outs) leave idle. The build
    # and the tests keep their priority.
    background_log="$root/build/background.log"
    asan_done="$root/build/asan.done"
    rm -f "$root/build/package.path" "$asan_done"
    : >"$root/build/background.start"
    (
      set -e
      # Idle scheduling rather than nice 19: a niced compile still took slices from the tests
      # whenever it was runnable (Vitest ran 105 s beside one on two cores, 80 s alone, 92 s
      # beside an idle-class one).
      chrt -i -p 0 "$BASHPID" >/dev/null 2>&1 || renice -n 19 -p "$BASHPID" >/dev/null 2>&1 || true
      ionice -c 3 -p "$BASHPID" >/dev/null 2>&1 || true
      # A build folder per target: the two run at once below, and two CMake runs in one folder
      # would race.
      for target in "${fuzz_targets[@]}"; do
        PLORIN_FUZZ_BUILD="$root/build/fuzz-$target" bash "$root/scripts/fuzz.sh" "$target" 0
      done
      # The package tree takes its front end from the bundle cache, which the sanitizer build
      # fills: started before that bundle exists, it would build the same front end again.
      while [ ! -e "$asan_done" ] &&
            ! [ "$root/build/asan/frontend/build.stamp" -nt "$root/build/background.start" ]; do
        sleep 2
      done
      build_package >"$root/build/package.path"
    ) >"$background_log" 2>&1 </dev/null &
    background=$!
    # A failed sanitizer build ends the script here: the background builds end with it.
    kill_tree() {
      local child
      for child in $(pgrep -P "$1"); do kill_tree "$child"; done
      kill -TERM "$1" 2>/dev/null || true
    }
    trap 'kill_tree "$background"' EXIT
    # The benchmarks are built on demand in a release tree; no test runs them.
    echo "==> build (sanitizers, at ${SECONDS} s)"
    # Line tables are all the sanitizers' reports need; full debug information only slows
    # the build and the links of the test programs.
    configure_and_build "$root/build/asan" -- -DCMAKE_BUILD_TYPE=Debug -DPLORIN_SANITIZE=ON \
      -DPLORIN_BUILD_BENCH=OFF -DCMAKE_CXX_FLAGS_DEBUG=-g1 -DCMAKE_C_FLAGS_DEBUG=-g1 -DPLORIN_UNITY=ON
    : >"$asan_done"
    # After the build, not beside it: beside a compile, the front-end tests' waits for what
    # renders (a second by default) ran out on a loaded small machine.
    echo "==> vitest (at ${SECONDS} s)"
    (cd "$root/frontend" && npm test) || status=1
    echo "==> ctest (at ${SECONDS} s)"
    ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1} \
      ctest --test-dir "$root/build/asan" --output-on-failure -j "$ctest_jobs" || status=1
    echo "==> waiting for the fuzz and package builds (at ${SECONDS} s)"
    wait "$background" || { status=1; cat "$background_log" >&2; }
    trap - EXIT
    # fuzz.sh builds its target itself if the build above did not get to it.
    echo "==> fuzz (graph line parser and mission state, 45 s, at once) (at ${SECONDS} s)"
    fuzz_pids=()
    for target in "${fuzz_targets[@]}"; do
      PLORIN_FUZZ_BUILD="$root/build/fuzz-$target" PLORIN_FUZZ_JOBS=$(( (jobs + 1) / 2 )) \
        bash "$root/scripts/fuzz.sh" "$target" 45 >"$root/build/fuzz-$target.log" 2>&1 &
      fuzz_pids+=($!)
    done
    for i in "${!fuzz_pids[@]}"; do
      wait "${fuzz_pids[$i]}" || status=1
      cat "$root/build/fuzz-${fuzz_targets[$i]}.log"
    done
    echo "==> package (lintian, install, headless page, validators, removal) (at ${SECONDS} s)"
    if [ -s "$root/build/package.path" ]; then
      as_root bash "$root/packaging/check_package.sh" "$(cat "$root/build/package.path")" "$root" \
        "$root/build" || status=1
    else
      echo "the package did not build" >&2
      status=1
    fi
    echo "==> done in ${SECONDS} s"
    exit $status
    ;;
  package)
    install_packages "${build_packages[@]}"
    prepare_build
    build_package
    ;;
  *)
    usage >&2
    exit 2
    ;;
esac
