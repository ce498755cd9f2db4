#!/usr/bin/env bash
# Loading an extracted registry of 1,000, 10,000 and 100,000 components side by side with `cat`
# of the same files, in one run with the repetitions interleaved. Builds into build/ (or
# $ZK_BUILD_DIR) and prints each load / cat ratio (medians), the growth of the time per component
# and the peak memory of one load against the files' total size.
#   extra arguments go to the benchmark (Google Benchmark's --benchmark_* options)
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${ZK_BUILD_DIR:-$root/build}"
"$root/scripts/install-deps.sh"
if [ ! -f "$build/CMakeCache.txt" ]; then
    generator=()
    if command -v ninja >/dev/null; then generator=(-G Ninja); fi
    cmake -S "$root" -B "$build" "${generator[@]}" -DZK_WERROR=ON
fi
cmake --build "$build" -j "$(nproc)" --target metadata_bench
exec "$build/bench/metadata_bench" --benchmark_filter='Registry' --benchmark_repetitions=5 \
    --benchmark_enable_random_interleaving=true --benchmark_report_aggregates_only=true "$@"
