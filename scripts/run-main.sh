#!/usr/bin/env bash
# Builds the project into build/ and runs the reference host on the example installation.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${ZK_BUILD_DIR:-$root/build}"
"$root/scripts/build.sh"
config="$build/examples/install/zkhost.ini"
run=("$build/bin/zkhost" --config "$config" status)
if [ -z "${DISPLAY:-}" ]; then
    xvfb-run -a "${run[@]}"
else
    "${run[@]}"
fi
