#!/usr/bin/env bash
# The main job, end to end: builds the project into build/, publishes the example update center
# (examples/center/v2) with zkpublish, serves it on loopback with nginx, and runs the reference
# host's update check and update on a copy of the example installation (which has the older v1
# components installed), then checks again.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${ZK_BUILD_DIR:-$root/build}"
"$root/scripts/build.sh"

work="$build/examples/main-job"
rm -rf "$work"
mkdir -p "$work"
# Served from the start (nginx on a free loopback port): the center's address goes into it.
mkdir -p "$work/www"
# shellcheck source=scripts/serve-lib.sh
. "$root/scripts/serve-lib.sh"
trap serve_stop EXIT
serve_center "$work/served" "$work/www" || { echo "run-main: the update center cannot be served" >&2; exit 1; }
center_url="${serve_url}center"

echo "== Publishing the example update center"
# Signed with the example key, which the example installation trusts (examples/keys/README).
"$build/bin/zkpublish" --url "$center_url" --file "unrar=$build/bin/unrar" \
    --sign "$root/examples/keys/example-center.key" \
    "$root/examples/center/v2" "$work/www/center"

echo "== Served at $center_url"

# A copy of the example installation (the build's copy stays as it is), pointed at this server.
install="$work/install"
cp -a "$build/examples/install" "$install"
sed -e "s|^SimpleVersionUrl=.*|SimpleVersionUrl=$center_url/simpleversion.rar|" \
    -e "s|^RegistryUrl=.*|RegistryUrl=$center_url/registry.rar|" \
    -e "s|^PluginDirectory=.*|PluginDirectory=$build/plugins|" \
    "$build/examples/install/zkhost.ini" > "$install/zkhost.ini"

zkhost() {
    local run=("$build/bin/zkhost" --config "$install/zkhost.ini" --timeout 60 "$@")
    if [ -z "${DISPLAY:-}" ]; then xvfb-run -a "${run[@]}"; else "${run[@]}"; fi
}

echo "== zkhost check (installed versions before)"
status=0
zkhost check || status=$?
# 0: up to date, 1: updates available; anything else is a failure of the main job.
[ "$status" -le 1 ] || { echo "(zkhost check failed: $status; log $install/work/zkhost.log)"; exit 1; }

echo "== zkhost update"
zkhost update || { status=$?; echo "(zkhost update failed: $status; log $install/work/zkhost.log)"; exit 1; }

echo "== zkhost check (installed versions after)"
zkhost check || { status=$?; echo "(zkhost check failed: $status; log $install/work/zkhost.log)"; exit 1; }
echo "== zkhost update (again)"
zkhost update
echo "(the log is $install/work/zkhost.log)"
