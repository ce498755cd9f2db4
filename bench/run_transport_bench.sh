#!/usr/bin/env bash
# The downloads' transport against nginx on loopback, side by side with curl,
# in one interleaved run (bench/transport_bench.cpp). Builds into build/ (or $ZK_BUILD_DIR).
#   ZK_BENCH_SIZES_MIB=256,1024  ZK_BENCH_ARTIFACTS=100  ZK_BENCH_ARTIFACT_KIB=256
#   ZK_BENCH_REPEAT=5            ZK_BENCH_CPUS=2-5 (taskset list; the machine may be shared)
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${ZK_BUILD_DIR:-$root/build}"
ZK_BUILD_TARGETS="transport_bench" "$root/scripts/build.sh" >/dev/null
echo "load before: $(cut -d' ' -f1-3 /proc/loadavg)"
taskset -c "${ZK_BENCH_CPUS:-2-5}" "$build/bench/transport_bench"
echo "load after: $(cut -d' ' -f1-3 /proc/loadavg)"
