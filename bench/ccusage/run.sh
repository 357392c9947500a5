#!/bin/sh
# Installs the pinned ccusage beside this script (npm ci from the lock file) and runs the usage
# benchmark of a Release tree against it. Not run by CI: it writes about 1.1 GiB of synthetic
# transcripts to the temp folder. Extra arguments go to the benchmark program, e.g.
#   bench/ccusage/run.sh --benchmark_filter=Budget
set -eu
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
build=${PLORIN_BENCH_BUILD:-$root/build/release}
npm ci --prefix "$here" --no-audit --no-fund --loglevel=error
exec "$build/bench/usage_bench" "$@"
