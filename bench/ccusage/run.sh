#!/bin/sh
# Installs the pinned ccusage beside this script (from the lock file) and runs the usage
# benchmark of a Release tree against it. Not run by CI: it writes about 1.1 GiB of synthetic
# transcripts to the temp folder. Extra arguments go to the benchmark program, e.g.
#   bench/ccusage/run.sh --benchmark_filter=Budget
set -eu
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
build=${PLORIN_BENCH_BUILD:-$root/build/rel}
# Not `npm ci`: ccusage 20 lists a native build for every platform as optional, and the lock
# holds only those the registry could give, which `npm ci` takes for a stale lock.
npm install --prefix "$here" --no-save --no-audit --no-fund --loglevel=error
exec "$build/bench/usage_bench" "$@"
