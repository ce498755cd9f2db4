#!/usr/bin/env bash
# Runs a program of the Windows build under wine: the emulator of the CMake toolchain
# (cmake/mingw-w64.cmake) and of scripts/test-windows.sh. The DLLs it needs are found through
# WINEPATH: the build's bin/, lib/ and tests/, the dependencies' prefix and the cross compiler's
# runtime. WINEPREFIX defaults to a prefix of the build (made on first use), WINEDEBUG to -all.
# ZK_WINDOWS_BUILD_DIR and ZK_WINDOWS_PREFIX name the build and the prefix.
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
build="${ZK_WINDOWS_BUILD_DIR:-$here/build-windows}"
prefix="${ZK_WINDOWS_PREFIX:-}"
if [ -z "$prefix" ] && [ -f "$build/CMakeCache.txt" ]; then
    prefix="$(sed -n 's/^ZK_WINDOWS_PREFIX:[A-Z]*=//p' "$build/CMakeCache.txt")"
fi
windows_path() { echo "Z:${1//\//\\}"; }
dirs=("$build/bin" "$build/lib" "$build/tests" "$build/plugins")
[ -n "$prefix" ] && dirs+=("$prefix/bin" "$prefix/lib")
for d in /usr/lib/gcc/x86_64-w64-mingw32/*-posix /usr/x86_64-w64-mingw32/lib; do
    [ -d "$d" ] && dirs+=("$d")
done
winepath=""
for d in "${dirs[@]}"; do winepath+="$(windows_path "$d");"; done
export WINEPATH="$winepath${WINEPATH:-}"
export WINEPREFIX="${WINEPREFIX:-$build/wineprefix}"
export WINEDEBUG="${WINEDEBUG:--all}"
export WINEDLLOVERRIDES="${WINEDLLOVERRIDES:-mscoree,mshtml=}"
# No desktop integration, no dialogs for a missing Mono or Gecko.
if [ ! -d "$WINEPREFIX" ]; then
    mkdir -p "$WINEPREFIX"
    wineboot -i >/dev/null 2>&1 || true
fi
exec wine "$@"
