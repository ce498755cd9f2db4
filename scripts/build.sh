#!/usr/bin/env bash
# Configures and builds the project into build/ (or $ZK_BUILD_DIR). Extra arguments go to cmake.
# ZK_BUILD_TARGETS="a b" builds only those targets; ZK_JOBS=N caps the parallel jobs (default: all cores).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${ZK_BUILD_DIR:-$root/build}"
"$root/scripts/install-deps.sh"
generator=()
if [ ! -f "$build/CMakeCache.txt" ] && command -v ninja >/dev/null; then generator=(-G Ninja); fi
cmake -S "$root" -B "$build" "${generator[@]}" -DZK_WERROR=ON "$@"
targets=()
for t in ${ZK_BUILD_TARGETS:-}; do targets+=(--target "$t"); done
cmake --build "$build" -j "${ZK_JOBS:-$(nproc)}" "${targets[@]}"
