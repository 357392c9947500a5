#!/usr/bin/env bash
# Checks a built Debian package the way a user meets it: lintian reports no warning or error;
# apt installs it; the installed program serves its page headless from /usr with no path of the
# source or build tree in any installed file; the desktop entry and the AppStream metadata
# validate; apt remove leaves none of its files behind, nor dpkg's record of it.
#   packaging/check_package.sh DEB SOURCE_DIR BUILD_DIR
# Needs root (it installs the package on this machine and removes it again, also when a step
# fails), apt, lintian, desktop-file-validate (desktop-file-utils), appstreamcli (appstream), curl,
# flock (util-linux). Exits 1 when a check fails.
#
# Checks on one machine take turns from the install to the removal (an exclusive lock on
# /run/lock/plorin-package-check.lock): a second one waits rather than installing over the first
# or removing the package under it.
set -euo pipefail

deb=$(readlink -f "$1")
source_dir=$(readlink -f "$2")
build_dir=$(readlink -f "$3")
[ "$(id -u)" = 0 ] || { echo "check_package.sh: run as root" >&2; exit 2; }

work=$(mktemp -d)
server=
locked=
cleanup() {
  if [ -n "$server" ]; then kill "$server" 2>/dev/null || true; wait "$server" 2>/dev/null || true; fi
  # Only in its own turn: a check that failed before it could be another check's package.
  if [ -n "$locked" ] && dpkg-query -W plorin >/dev/null 2>&1; then
    env DEBIAN_FRONTEND=noninteractive apt-get purge -y -qq plorin >/dev/null 2>&1 || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "package check: $*" >&2; exit 1; }

echo "--> lintian"
lintian_rc=0
lintian --fail-on warning "$deb" >"$work/lintian.log" 2>&1 || lintian_rc=$?
grep -v "running with root privileges" "$work/lintian.log" || true
[ "$lintian_rc" = 0 ] || fail "lintian reports warnings or errors (exit $lintian_rc)"

# Held on descriptor 9 until this script exits, so the purge in `cleanup` runs under it too. The
# lock ends with this script: the one program started here that may leave children behind does
# not get the descriptor.
lock=/run/lock/plorin-package-check.lock
exec 9>>"$lock"
if ! flock -n 9; then
  echo "--> waiting for another package check on this machine ($lock)"
  flock 9
fi
locked=1

echo "--> apt install $deb"
env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "$deb" >"$work/apt.log" 2>&1 ||
  { cat "$work/apt.log" >&2; fail "apt could not install the package"; }
dpkg-query -L plorin >"$work/files"
installed_files=()
while IFS= read -r f; do [ -f "$f" ] || [ -L "$f" ] && installed_files+=("$f"); done <"$work/files"
[ ${#installed_files[@]} -gt 0 ] || fail "the package installed no files"

echo "--> no source or build path in the installed files"
for tree in "$source_dir" "$build_dir"; do
  if grep -lF -- "$tree" "${installed_files[@]}" >"$work/leaks"; then
    cat "$work/leaks" >&2
    fail "installed files name $tree"
  fi
done

echo "--> desktop entry and AppStream metadata"
desktop=$(grep '^/usr/share/applications/.*\.desktop$' "$work/files") || fail "no desktop entry"
desktop-file-validate "$desktop" || fail "desktop-file-validate refuses $desktop"
exec_line=$(sed -n 's/^Exec=//p' "$desktop")
[ -x "${exec_line%% *}" ] || fail "the desktop entry runs ${exec_line%% *}, which is not installed"
metainfo=$(grep '^/usr/share/metainfo/.*\.xml$' "$work/files") || fail "no AppStream metadata"
appstreamcli validate --no-net "$metainfo" || fail "appstreamcli refuses $metainfo"
icon=$(sed -n 's/^Icon=//p' "$desktop")
for size in 16x16 32x32 48x48 64x64 128x128 256x256; do
  [ -f "/usr/share/icons/hicolor/$size/apps/$icon.png" ] || fail "no $size icon named $icon"
done

echo "--> /usr/bin/plorin --headless serves its page"
home="$work/home"
mkdir -p "$home"
# The program runs from the installed prefix only: the trees it was built in are out of its
# sight (a fresh HOME, no resource override, a working folder outside both).
# Its children need not end with it, so neither it nor they hold the lock (9>&-).
(cd "$work" && exec env -i PATH=/usr/bin:/bin HOME="$home" XDG_DATA_HOME="$home/data" \
   XDG_STATE_HOME="$home/state" XDG_CONFIG_HOME="$home/config" XDG_CACHE_HOME="$home/cache" \
   /usr/bin/plorin --headless --port 0 >"$work/plorin.out" 2>"$work/plorin.err" 9>&-) &
server=$!
url=
for _ in $(seq 1 600); do
  url=$(sed -n 's/^PLORIN_URL=//p' "$work/plorin.out" | head -n 1)
  [ -n "$url" ] && break
  kill -0 "$server" 2>/dev/null || break
  sleep 0.1
done
[ -n "$url" ] || { cat "$work/plorin.err" >&2; fail "the installed program printed no PLORIN_URL"; }
case "$url" in http://127.0.0.1:*) ;; *) fail "the installed program serves on $url" ;; esac
curl -fsS --max-time 30 "$url" -o "$work/index.html" || fail "fetching $url failed"
grep -qi '<script' "$work/index.html" || fail "the page at $url is not the front end"
asset=$(grep -o 'src="/assets/[^"]*\.js"' "$work/index.html" | head -n 1 | sed 's/^src="//; s/"$//')
[ -n "$asset" ] || fail "the page names no script asset"
curl -fsS --max-time 30 "${url%%/\?*}$asset" -o /dev/null || fail "fetching $asset failed"
kill "$server"
wait "$server" 2>/dev/null || true
server=

echo "--> apt remove leaves nothing"
env DEBIAN_FRONTEND=noninteractive apt-get remove -y -qq plorin >"$work/apt.log" 2>&1 ||
  { cat "$work/apt.log" >&2; fail "apt could not remove the package"; }
left=()
for f in "${installed_files[@]}"; do [ -e "$f" ] || [ -L "$f" ] && left+=("$f"); done
for d in /usr/lib/plorin /usr/share/plorin /usr/share/doc/plorin; do [ -e "$d" ] && left+=("$d"); done
[ ${#left[@]} -eq 0 ] || { printf '%s\n' "${left[@]}" >&2; fail "apt remove left files behind"; }
# With no configuration files and no postrm there is nothing for a purge to do: dpkg forgets the
# package at its removal.
status=$(dpkg-query -W -f='${db:Status-Status}' plorin 2>/dev/null || true)
case "$status" in
  "" | not-installed) ;;
  *) fail "dpkg still records the package after apt remove (status $status)" ;;
esac
echo "package check: passed ($(basename "$deb"))"
