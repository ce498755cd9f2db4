#!/usr/bin/env bash
# The update check against a generated update center of 10,000 components on loopback, side by
# side with its floor (curl fetching both archives, the extraction tool unpacking them), in one
# run with the repetitions of both interleaved. Builds into build/ (or $ZK_BUILD_DIR) and prints
# both times (medians) and their ratio.
#   ZK_BENCH_COMPONENTS=N   another center size (default 10000)
#   ZK_BENCH_SETTLED=0      runs straight after each other (the previous files still unwritten)
#   extra arguments go to the benchmark (Google Benchmark's --benchmark_* options)
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${ZK_BUILD_DIR:-$root/build}"
ZK_BUILD_TARGETS="check_bench" "$root/scripts/build.sh" >/dev/null
exec "$build/bench/check_bench" --benchmark_min_time=2 --benchmark_repetitions=5 \
    --benchmark_enable_random_interleaving=true --benchmark_report_aggregates_only=true "$@"
