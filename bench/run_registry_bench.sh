#!/usr/bin/env bash
# Loading an extracted registry of 1,000, 10,000 and 100,000 components side by side with `cat`
# of the same files, in one run with the repetitions interleaved. Builds into build/ (or
# $ZK_BUILD_DIR) and prints each load / cat ratio (medians), the growth of the time per component
# and the peak memory of one load against the files' total size.
#   extra arguments go to the benchmark (Google Benchmark's --benchmark_* options)
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${ZK_BUILD_DIR:-$root/build}"
ZK_BUILD_TARGETS="metadata_bench" "$root/scripts/build.sh" >/dev/null
exec "$build/bench/metadata_bench" --benchmark_filter='Registry' --benchmark_repetitions=5 \
    --benchmark_enable_random_interleaving=true --benchmark_report_aggregates_only=true "$@"
