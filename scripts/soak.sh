#!/usr/bin/env bash
# The soak: one long-running host process runs CYCLES check-and-update cycles (default 300)
# against nginx with faults mixed in, and fails when its open descriptors, threads, child
# processes or memory grow (docs/internals/testing.md). Builds what it needs first.
#   scripts/soak.sh [CYCLES] [zksoak options: --seed S, --warmup W, --keep DIR]
#   ZK_SOAK_ASAN=1 scripts/soak.sh 100   the same in the asan build (build-asan, preset asan)
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
cycles=300
if [ $# -gt 0 ] && [[ "$1" =~ ^[0-9]+$ ]]; then
    cycles="$1"
    shift
fi
targets=(zksoak zkhost updateservice example_install zkpublish unrar)
if [ "${ZK_SOAK_ASAN:-}" = 1 ]; then
    build="$root/build-asan"
    "$root/scripts/install-deps.sh"
    (cd "$root" && cmake --preset asan >/dev/null)
    args=()
    for t in "${targets[@]}"; do args+=(--target "$t"); done
    cmake --build "$build" -j "${ZK_JOBS:-$(nproc)}" "${args[@]}" >/dev/null
    export LSAN_OPTIONS="suppressions=$root/testing/sanitizers/lsan.supp:print_suppressions=0"
else
    build="${ZK_BUILD_DIR:-$root/build}"
    ZK_BUILD_TARGETS="${targets[*]}" "$root/scripts/build.sh" >/dev/null
fi
exec "$build/tests/zksoak" --cycles "$cycles" "$@"
