#!/usr/bin/env bash
# Builds one fuzz target with clang and libFuzzer and runs it in-process for a bounded time, one
# libFuzzer job per core (each for SECONDS, all at once).
#   scripts/fuzz.sh [TARGET] [SECONDS]   (default graph_line_fuzz, 60; a lone number is SECONDS;
#                                         0 only builds the target)
# Targets: graph_line_fuzz (graph lines), mission_state_fuzz (mission state files and drafts).
# Needs the Debian packages clang-16, libfuzzer-16-dev and libclang-rt-16-dev.
# Environment: PLORIN_FUZZ_BUILD (build folder, default build/fuzz), PLORIN_FUZZ_JOBS (default
# nproc), PLORIN_FUZZ_CXX (default clang++-16).
# Each run starts from the target's seeds and its kept regression inputs; the corpus it grows
# ($PLORIN_FUZZ_BUILD/runs/<target>/corpus) is replaced by the next run, as every job replays all of
# it before fuzzing and a corpus kept across runs would eat more of the time bound each time.
# Exits 1 when it finds a crash, a leak, a time-out or a memory blow-up: the input is left in
# $PLORIN_FUZZ_BUILD/runs/<target>/artifacts/ (emptied at the start of each run); copy it into the
# target's regression folder under a name that says what it breaks, so the unit tests replay it.
# Exits 2 when it cannot build or run.
set -euo pipefail

target=graph_line_fuzz
if [ $# -gt 0 ] && ! [[ "$1" =~ ^[0-9]+$ ]]; then
  target="$1"
  shift
fi
seconds="${1:-60}"
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
case "$target" in
  graph_line_fuzz)
    seed_dir="$root/fuzz/seeds" dict="$root/fuzz/graph_line.dict"
    regressions="$root/tests/fixtures/graph/fuzz_regressions" ;;
  mission_state_fuzz)
    seed_dir="$root/fuzz/mission_state_seeds" dict="$root/fuzz/mission_state.dict"
    regressions="$root/tests/fixtures/missions/fuzz_regressions" ;;
  *) echo "fuzz.sh: unknown target $target (graph_line_fuzz, mission_state_fuzz)" >&2; exit 2 ;;
esac
build="${PLORIN_FUZZ_BUILD:-$root/build/fuzz}"
jobs="${PLORIN_FUZZ_JOBS:-$(nproc)}"
cxx="${PLORIN_FUZZ_CXX:-clang++-16}"
packages="clang-16 libfuzzer-16-dev libclang-rt-16-dev"

command -v "$cxx" >/dev/null || { echo "fuzz.sh: $cxx not found (apt-get install $packages)" >&2; exit 2; }
if [ ! -f "$("$cxx" -print-file-name="libclang_rt.fuzzer-$(uname -m).a")" ]; then
  echo "fuzz.sh: $cxx has no libFuzzer runtime (apt-get install $packages)" >&2
  exit 2
fi

# A build folder configured for another compiler (an older AFL build) cannot be switched in
# place: CMake would keep the old compiler's cached checks.
mkdir -p "$build"
if [ -f "$build/CMakeCache.txt" ] &&
   ! grep -qx "CMAKE_CXX_COMPILER:[A-Z]*=$(command -v "$cxx")" "$build/CMakeCache.txt"; then
  rm -rf "$build/CMakeCache.txt" "$build/CMakeFiles"
fi
cmake -S "$root/fuzz" -B "$build" -G Ninja -DCMAKE_CXX_COMPILER="$(command -v "$cxx")" \
  -DPLORIN_FUZZ_LIBFUZZER=ON >"$build/configure.log" 2>&1 ||
  { cat "$build/configure.log" >&2; echo "fuzz.sh: configure failed" >&2; exit 2; }
cmake --build "$build" --target "$target" -j "$(nproc)" ||
  { echo "fuzz.sh: build failed" >&2; exit 2; }
[ "$seconds" -gt 0 ] || exit 0

work="$build/runs/$target"
corpus="$work/corpus" seeds="$work/seeds" artifacts="$work/artifacts" logs="$work/logs"
rm -rf "$corpus" "$seeds" "$artifacts" "$logs"
mkdir -p "$corpus" "$seeds" "$artifacts" "$logs"
# Seeds: the hand-written ones and the kept regression inputs up to -max_len. A longer one
# would be read cut to that length, and libFuzzer starts mutating at the longest seed's length,
# so a single huge input would make every input of the run that long (the unit tests replay
# them all whole).
max_len=4096
cp "$seed_dir/"* "$seeds/"
find "$regressions" -type f -size -$((max_len + 1))c -exec cp {} "$seeds/" \;

# Stack-use-after-return checking is off: every JSON parse error is a C++ throw, and each throw
# makes ASan sweep its fake stacks, a quarter of the run's time. Heap and scope errors, leaks and
# UB are still caught; the sanitized unit tests (g++) never had that check either.
export ASAN_OPTIONS="detect_stack_use_after_return=0${ASAN_OPTIONS:+:$ASAN_OPTIONS}"
export UBSAN_OPTIONS="print_stacktrace=1${UBSAN_OPTIONS:+:$UBSAN_OPTIONS}"

# -max_len: lines past the excerpt's redaction window (1264 characters) and the 128-level
#   nesting cap, small enough that a run stays at about a millisecond.
# -timeout: such an input takes milliseconds; five seconds is a hang or a blow-up, not noise.
# -rss_limit_mb: four kilobytes of input never need two gigabytes.
# -entropic_scale_per_exec_time: inputs that run faster are picked more often (up to 30 times);
#   the long lines the excerpt needs cost ten short ones, and scaling by time triples the rate
#   and reaches more coverage in the same minute.
# -jobs/-workers: independent processes sharing the corpus folder (reloaded every second).
started=$(date +%s.%N)
status=0
(cd "$logs" && "$build/$target" \
  -jobs="$jobs" -workers="$jobs" -max_total_time="$seconds" \
  -max_len="$max_len" -timeout=5 -rss_limit_mb=2048 -entropic_scale_per_exec_time=1 \
  -dict="$dict" -artifact_prefix="$artifacts/" -print_final_stats=1 \
  "$corpus" "$seeds" \
  >"$logs/libfuzzer.log" 2>&1) || status=$?
finished=$(date +%s.%N)

# The rate over all jobs: each job's final count of inputs run, or its last progress line.
total=0
for log in "$logs"/fuzz-*.log; do
  [ -f "$log" ] || continue
  n=$(grep -oE '^stat::number_of_executed_units: *[0-9]+' "$log" | grep -oE '[0-9]+$' ||
      grep -oE '^#[0-9]+' "$log" | tr -d '#' || true)
  total=$((total + $(echo "${n:-0}" | tail -n 1)))
done
cov=$(cat "$logs"/fuzz-*.log 2>/dev/null | grep -oE ' cov: [0-9]+' | awk '{ print $2 }' | sort -n | tail -n 1)
kept=$(find "$corpus" -type f | wc -l)
awk -v t0="$target" -v n="$total" -v a="$started" -v b="$finished" -v j="$jobs" -v c="${cov:-0}" -v k="$kept" 'BEGIN {
  t = b - a
  printf "fuzz.sh: " t0 ": %d inputs in %.1f s over %d job(s): %.0f execs/s; %d edges covered, %d new inputs kept\n",
    n, t, j, (t > 0 ? n / t : 0), c, k }'

found=$(find "$artifacts" -type f \( -name 'crash-*' -o -name 'leak-*' -o -name 'timeout-*' \
  -o -name 'oom-*' \) | sort)
if [ -n "$found" ] || [ "$status" -ne 0 ]; then
  for log in "$logs"/fuzz-*.log; do
    grep -qE '==ERROR|ERROR: libFuzzer|runtime error|invariant failed|deadly signal' "$log" || continue
    echo "---- $log" >&2
    sed -n '/==ERROR\|ERROR: libFuzzer\|runtime error\|invariant failed\|deadly signal/,$p' "$log" | head -60 >&2
  done
  if [ -z "$found" ]; then
    tail -20 "$logs/libfuzzer.log" >&2
    echo "fuzz.sh: libFuzzer failed (status $status) without leaving an input; logs in $logs" >&2
    exit 2
  fi
  echo "fuzz.sh: found $(echo "$found" | wc -l) failing input(s):" >&2
  echo "$found" | sed 's/^/  /' >&2
  echo "fuzz.sh: replay one with $build/$target <file>; copy each into" \
    "${regressions#"$root/"}/ so the unit tests replay it" >&2
  exit 1
fi
