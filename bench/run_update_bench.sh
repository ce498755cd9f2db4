#!/usr/bin/env bash
# The update run of 100 artifacts of 1 MiB on loopback, side by side with its floor (curl
# --parallel-max 3 fetching the same archives, the extraction tool unpacking them), in one
# run, then the memory of one 1 GiB download. Builds into build/ (or $ZK_BUILD_DIR).
#   ZK_BENCH_ARTIFACTS=N, ZK_BENCH_HUGE_MIB=M   other sizes (defaults 100 and 1024)
#   extra arguments go to the benchmark (Google Benchmark's --benchmark_* options)
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${ZK_BUILD_DIR:-$root/build}"
ZK_BUILD_TARGETS="update_bench" "$root/scripts/build.sh" >/dev/null
exec "$build/bench/update_bench" --benchmark_min_time=5 "$@"
