#!/usr/bin/env bash
# Installs the dependencies, builds into build/ and runs the whole test suite.
# Tests that open windows get a virtual X server when there is no display.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${ZK_BUILD_DIR:-$root/build}"
"$root/scripts/build.sh" "$@"
cd "$build"
run=(ctest --output-on-failure -j "${ZK_JOBS:-$(nproc)}" --timeout 600)
if [ -z "${DISPLAY:-}" ]; then
    xvfb-run -a -s "-screen 0 1280x1024x24" "${run[@]}"
else
    "${run[@]}"
fi
