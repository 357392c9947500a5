#!/usr/bin/env bash
# Builds the graph line fuzz target with AFL++ and runs it for a bounded time.
#   scripts/fuzz.sh [SECONDS]   (default 60)
# Needs the Debian packages afl++ and gcc-12-plugin-dev. Exits non-zero when AFL finds a
# crash or a hang; the inputs are left in build/fuzz/out/default/{crashes,hangs} — copy each
# into tests/fixtures/graph/fuzz_regressions/ so the unit tests replay it.
set -euo pipefail

seconds="${1:-60}"
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${PLORIN_FUZZ_BUILD:-$root/build/fuzz}"

command -v afl-fuzz >/dev/null || { echo "fuzz.sh: afl-fuzz not found (apt-get install afl++ gcc-12-plugin-dev)" >&2; exit 2; }

# The GCC plugin compiler first. Debian's afl++ 4.04c plugin refuses a gcc-12 that has been
# updated since it was built ("GCC and plugin have incompatible versions"); then the classic
# assembler instrumentation of afl-g++ does the same job, somewhat slower.
mkdir -p "$build"
probe="$build/probe.cpp"
printf '#include <expected>\nint main() { std::expected<int, int> e = 0; return *e; }\n' >"$probe"
compiler=afl-g++-fast driver=ON target_args=()
if ! "$compiler" -std=c++23 "$probe" -o "$build/probe" >"$build/probe.log" 2>&1; then
  echo "fuzz.sh: afl-g++-fast unusable ($(grep -m1 -o 'GCC and plugin have incompatible versions' "$build/probe.log" || echo 'see probe.log')); using afl-g++" >&2
  compiler=afl-g++ driver=OFF target_args=(@@)
fi

cmake -S "$root/fuzz" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_CXX_COMPILER="$(command -v "$compiler")" -DPLORIN_FUZZ_AFL_DRIVER="$driver" >/dev/null
cmake --build "$build" --target graph_line_fuzz

# Seeds: the hand-written ones plus every kept regression input.
corpus="$build/seeds"
rm -rf "$corpus" "$build/out"
mkdir -p "$corpus"
cp "$root/fuzz/seeds/"* "$corpus/"
# (small ones only: a huge seed slows every round of mutation; the unit tests replay them all)
find "$root/tests/fixtures/graph/fuzz_regressions" -type f -size -32k -exec cp {} "$corpus/" \; 2>/dev/null || true

# Unattended: no UI, no CPU-frequency or core-pattern checks that need root to satisfy.
export AFL_NO_UI=1 AFL_SKIP_CPUFREQ=1 AFL_I_DONT_CARE_ABOUT_MISSING_CRASHES=1 \
  AFL_NO_AFFINITY=1 AFL_BENCH_UNTIL_CRASH=1
afl-fuzz -V "$seconds" -t 2000 -m none -i "$corpus" -o "$build/out" -- "$build/graph_line_fuzz" "${target_args[@]}" >"$build/afl.log" 2>&1 || {
  status=$?
  tail -20 "$build/afl.log" >&2
  echo "fuzz.sh: afl-fuzz failed to run (status $status)" >&2
  exit 2
}

found=0
for kind in crashes hangs; do
  dir="$build/out/default/$kind"
  [ -d "$dir" ] || continue
  n=$(find "$dir" -type f -name 'id:*' | wc -l)
  if [ "$n" -gt 0 ]; then
    echo "fuzz.sh: AFL found $n input(s) in $dir" >&2
    found=1
  fi
done
grep -E 'execs_done|unique_crashes|saved_crashes|saved_hangs|execs_per_sec' "$build/out/default/fuzzer_stats" || true
exit "$found"
