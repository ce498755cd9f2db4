#!/usr/bin/env bash
# The main job under wine: the Windows zkhost.exe, plug-in and unrar.exe (scripts/build-windows.sh)
# check and update a copy of the example installation against the example update center, which
# zkpublish.exe publishes (with unrar.exe as the "unrar" of the utility component) and nginx
# serves on the Linux side over loopback; then a second check must find it up to date and "main"
# must name its file with backslashes. Everything runs on a virtual X server of its own (the
# toolkit's Windows port makes hidden windows for child processes and sockets, and wine makes no
# window without a display); the update shows its window there. With ZK_WINDOW_PICTURE=FILE.png
# the artifacts are served slowly (padded, as scripts/screenshot.sh does) and the window is
# pictured in the middle of the run (build/tests/zkwindowshot, of the Linux build). Exits non-zero
# when a step does not do what the main job expects.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${ZK_WINDOWS_BUILD_DIR:-$root/build-windows}"
linux="${ZK_BUILD_DIR:-$root/build}"
[ -x "$build/bin/zkhost.exe" ] || { echo "no Windows build in $build: run scripts/build-windows.sh" >&2; exit 1; }
picture="${ZK_WINDOW_PICTURE:-}"
if [ -n "$picture" ] && [ ! -x "$linux/tests/zkwindowshot" ]; then
    ZK_BUILD_TARGETS="zkwindowshot" "$root/scripts/build.sh" >/dev/null
fi
windows_path() { local p="${1//\//\\}"; echo "Z:$p"; }

work="$build/examples/main-job"
rm -rf "$work"
mkdir -p "$work/www"
pids=()
cleanup() {
    if [ -n "${WINEPREFIX:-}" ]; then wineserver -k 2>/dev/null || true; fi
    serve_stop
    for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
    for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
}
# shellcheck source=scripts/serve-lib.sh
. "$root/scripts/serve-lib.sh"
trap cleanup EXIT
slow=()
[ -n "$picture" ] && slow=(--slow 16k)
serve_center "$work/served" "${slow[@]}" "$work/www" || { echo "the update center cannot be served" >&2; exit 1; }
center_url="${serve_url}center"

echo "== Publishing the example update center (unrar.exe as its \"unrar\")"
cp -a "$root/examples/center/v2" "$work/center-src"
if [ -n "$picture" ]; then
    pad=0
    while IFS= read -r file; do
        pad=$((pad + 15000))
        head -c "$pad" /dev/urandom | base64 | sed 's/^/# /' >>"$file"
    done < <(find "$work/center-src/files" -type f | sort)
fi
WINEPREFIX="$build/wineprefix" "$root/scripts/wine-run.sh" "$build/bin/zkpublish.exe" \
    --url "$center_url" --file "unrar=$(windows_path "$build/bin/unrar.exe")" \
    --sign "$(windows_path "$root/examples/keys/example-center.key")" \
    "$(windows_path "$work/center-src")" "$(windows_path "$work/www/center")" >/dev/null

display=""
for n in $(seq 150 199); do
    if [ ! -e "/tmp/.X11-unix/X$n" ] && [ ! -e "/tmp/.X$n-lock" ]; then display=":$n"; break; fi
done
[ -n "$display" ] || { echo "no free X display number" >&2; exit 1; }
Xvfb "$display" -screen 0 1024x768x24 -nolisten tcp >/dev/null 2>&1 &
pids+=($!)
for _ in $(seq 100); do [ -e "/tmp/.X11-unix/X${display#:}" ] && break; sleep 0.05; done
export DISPLAY="$display"

# The example installation as the Linux build lays it out (examples/CMakeLists.txt), with the
# Windows tool as the utility's "unrar" (and as "unrar.exe": CreateProcess adds ".exe" to a
# program named without an extension).
install="$work/install"
v1="$root/examples/center/v1/files"
cp -a "$root/examples/install" "$install"
mkdir -p "$install/work" "$install/alternate/components" "$install/components/0" \
    "$install/components/1/share" "$install/components/2/share"
cp "$build/bin/unrar.exe" "$install/components/0/unrar"
cp "$build/bin/unrar.exe" "$install/components/0/unrar.exe"
cp -a "$v1/bin" "$install/components/1/bin"
cp -a "$v1/share/zkapp" "$v1/share/common" "$install/components/1/share/"
cp -a "$v1/share/docs" "$v1/share/common" "$install/components/2/share/"
sed -e "s|^SimpleVersionUrl=.*|SimpleVersionUrl=$center_url/simpleversion.rar|" \
    -e "s|^RegistryUrl=.*|RegistryUrl=$center_url/registry.rar|" \
    -e "s|^PluginDirectory=.*|PluginDirectory=Z:$build/plugins|" \
    "$root/examples/install/zkhost.ini" >"$install/zkhost.ini"

# A wine prefix of its own: a wine server that another run started without a display (the tests)
# would lend it its desktop, on which no window can be made.
export WINEPREFIX="$build/wineprefix-display"
wineserver -k 2>/dev/null || true
config="$(windows_path "$install/zkhost.ini")"
zkhost() {
    "$root/scripts/wine-run.sh" "$build/bin/zkhost.exe" --config "$config" --timeout 120 "$@"
}

echo "== zkhost.exe check"
status=0
zkhost check | tee "$work/check1.txt" || status=$?
[ "$status" -eq 1 ] || { echo "(check: exit $status, expected 1: updates available; log $install/work/zkhost.log)"; exit 1; }
for component in docs zkapp; do
    grep -q "^  $component: installed 1\.[0-9.]*, available" "$work/check1.txt" ||
        { echo "(check did not list $component as newer)"; exit 1; }
done

echo "== zkhost.exe update"
shot=""
if [ -n "$picture" ]; then
    title="$(sed -n 's/^10=//p' "$install/zkhost.ini")"
    "$linux/tests/zkwindowshot" "$title" "$work/window.png" 60 "${ZK_SHOT_DELAY_MS:-2500}" &
    shot=$!
fi
zkhost update | tee "$work/update.txt" || { echo "(update failed; log $install/work/zkhost.log)"; exit 1; }
for component in docs zkapp; do
    grep -q "^  $component: 1\.[0-9.]* -> " "$work/update.txt" ||
        { echo "(update did not install $component)"; exit 1; }
done
if [ -n "$shot" ]; then
    wait "$shot" || { echo "(the window was not pictured)"; exit 1; }
    cp "$work/window.png" "$picture"
    echo "(the window: $picture)"
fi

echo "== zkhost.exe check (again)"
status=0
zkhost check | tee "$work/check2.txt" || status=$?
[ "$status" -eq 0 ] || { echo "(second check: exit $status, expected 0: up to date)"; exit 1; }

echo "== main"
cat "$install/main"
grep -q 'components\\[0-9]*\\bin\\zkapp' "$install/main" ||
    { echo "(\"main\" does not name its file with backslashes)"; exit 1; }
echo "(the log is $install/work/zkhost.log)"
