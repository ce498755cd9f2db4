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
"$root/scripts/install-deps.sh"
if [ ! -f "$build/CMakeCache.txt" ]; then
    generator=()
    if command -v ninja >/dev/null; then generator=(-G Ninja); fi
    cmake -S "$root" -B "$build" "${generator[@]}" -DZK_WERROR=ON
fi
cmake --build "$build" -j "$(nproc)" --target check_bench
exec "$build/bench/check_bench" --benchmark_min_time=2 --benchmark_repetitions=5 \
    --benchmark_enable_random_interleaving=true --benchmark_report_aggregates_only=true "$@"
