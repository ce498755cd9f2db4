#!/usr/bin/env bash
# Pictures the update window in the middle of a real run: builds the project, publishes the
# example update center (examples/center/v2) with zkpublish, serves it on loopback with nginx at a
# slow rate (so that the run takes a few seconds), runs `zkhost update` on a copy of the example
# installation on a virtual X server, and saves the window as the X server shows it to
# docs/window.png (or the file given as the first argument).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${ZK_BUILD_DIR:-$root/build}"
output="${1:-$root/docs/window.png}"
# How long after the window appears the picture is taken, in milliseconds.
delay="${ZK_SHOT_DELAY_MS:-2500}"
"$root/scripts/build.sh" >/dev/null

work="$build/examples/screenshot"
rm -rf "$work"
mkdir -p "$work"
pids=()
cleanup() {
    serve_stop
    for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
    for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
}
# shellcheck source=scripts/serve-lib.sh
. "$root/scripts/serve-lib.sh"
trap cleanup EXIT
# Served from the start (the center's address goes into it); the version list and the registry
# come at once, the artifacts slowly.
mkdir -p "$work/www"
serve_center "$work/served" --slow "${ZK_SHOT_RATE:-16k}" "$work/www" ||
    { echo "screenshot: the update center cannot be served" >&2; exit 1; }
center_url="${serve_url}center"

# The example center with padded files (comment lines of random text), so that their downloads
# take long enough at the slow rate for the window to be seen in the middle of the run.
cp -a "$root/examples/center/v2" "$work/center-src"
pad=0
while IFS= read -r file; do
    pad=$((pad + 15000))
    head -c "$pad" /dev/urandom | base64 | sed 's/^/# /' >> "$file"
done < <(find "$work/center-src/files" -type f | sort)
# Signed with the example key, which the example installation trusts (examples/keys/README).
"$build/bin/zkpublish" --url "$center_url" --file "unrar=$build/bin/unrar" \
    --sign "$root/examples/keys/example-center.key" \
    "$work/center-src" "$work/www/center" >/dev/null

# A virtual X server of our own, shared by zkhost and the picture taker.
display=""
for n in $(seq 90 140); do
    if [ ! -e "/tmp/.X11-unix/X$n" ] && [ ! -e "/tmp/.X$n-lock" ]; then display=":$n"; break; fi
done
[ -n "$display" ] || { echo "screenshot: no free X display number" >&2; exit 1; }
Xvfb "$display" -screen 0 1024x768x24 -nolisten tcp >/dev/null 2>&1 &
pids+=($!)
for _ in $(seq 100); do [ -e "/tmp/.X11-unix/X${display#:}" ] && break; sleep 0.05; done
export DISPLAY="$display"

install="$work/install"
cp -a "$build/examples/install" "$install"
sed -e "s|^SimpleVersionUrl=.*|SimpleVersionUrl=$center_url/simpleversion.rar|" \
    -e "s|^RegistryUrl=.*|RegistryUrl=$center_url/registry.rar|" \
    -e "s|^PluginDirectory=.*|PluginDirectory=$build/plugins|" \
    "$build/examples/install/zkhost.ini" > "$install/zkhost.ini"
title="$(sed -n 's/^10=//p' "$install/zkhost.ini")"

"$build/tests/zkwindowshot" "$title" "$work/window.png" 60 "$delay" &
shot=$!
status=0
"$build/bin/zkhost" --config "$install/zkhost.ini" --timeout 120 update || status=$?
wait "$shot" || { echo "screenshot: the window was not pictured (zkhost exit code $status)" >&2; exit 1; }
cp "$work/window.png" "$output"
echo "screenshot: $output (zkhost exit code $status; log $install/work/zkhost.log)"
