#!/usr/bin/env bash
# Runs the test programs of the Windows build (scripts/build-windows.sh) under wine, with CTest,
# then the Windows programs themselves: zkhost.exe, zkpublish.exe and unrar.exe --version, and
# unrar.exe t of real RAR 4 and RAR 5 archives (fuzz/corpus/unrar_extract/). The real servers
# run on the Linux side over loopback: nginx serves a directory of test files and the tests are
# told where (ZK_WINDOWS_HTTP_URL, ZK_WINDOWS_HTTP_ROOT). docs/internals/windows.md lists the
# test programs that run under wine and why the others do not yet.
# ZK_JOBS=N caps the parallel tests (default: all cores); extra arguments go to ctest.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${ZK_WINDOWS_BUILD_DIR:-$root/build-windows}"
jobs="${ZK_JOBS:-$(nproc)}"
[ -f "$build/CMakeCache.txt" ] || { echo "no Windows build in $build: run scripts/build-windows.sh" >&2; exit 1; }
# shellcheck source=scripts/serve-lib.sh
. "$root/scripts/serve-lib.sh"

work="$(mktemp -d)"
cleanup() {
    serve_stop
    rm -rf "$work"
}
trap cleanup EXIT

# A payload of every byte value, line ends and NUL bytes among them (300 KiB).
mkdir -p "$work/www"
python3 -c "import sys; sys.stdout.buffer.write(bytes((i * 7 + i // 251) % 256 for i in range(300000)))" \
    >"$work/www/payload.rar"
serve_center "$work/ready" "$work/www" || { echo "nginx did not serve" >&2; exit 1; }
export ZK_WINDOWS_HTTP_URL="$serve_url" ZK_WINDOWS_HTTP_ROOT="$work/www"
# One wine prefix for the run, made before the tests start in parallel.
export WINEPREFIX="${WINEPREFIX:-$build/wineprefix}"
"$root/scripts/wine-run.sh" cmd /c exit 0 >/dev/null 2>&1 || true

cd "$build"
ctest -j "$jobs" --timeout 300 --output-on-failure "$@"
[ $# -eq 0 ] || exit 0

failed=0
expect() {
    local what="$1" pattern="$2"
    shift 2
    local output
    if output="$("$root/scripts/wine-run.sh" "$@" 2>&1)" && grep -q -- "$pattern" <<<"$output"; then
        echo "ok: $what"
    else
        echo "FAILED: $what"
        echo "$output" | sed 's/^/    /'
        failed=$((failed + 1))
    fi
}
expect "zkhost.exe --version" "^zkhost [0-9]" "$build/bin/zkhost.exe" --version
expect "zkpublish.exe --version" "^zkpublish [0-9]" "$build/bin/zkpublish.exe" --version
expect "unrar.exe --version" "[0-9]\." "$build/bin/unrar.exe" --version
for archive in test_read_format_rar.rar test_read_format_rar_windows.rar \
    test_read_format_rar5_stored.rar test_read_format_rar5_compressed.rar; do
    expect "unrar.exe t $archive" "^All OK" "$build/bin/unrar.exe" t \
        "Z:${root//\//\\}\\fuzz\\corpus\\unrar_extract\\$archive"
done
[ "$failed" -eq 0 ] || { echo "$failed of the programs' checks failed"; exit 1; }
