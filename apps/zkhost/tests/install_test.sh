#!/bin/sh
# Installs the build tree BUILD into a temporary prefix and runs the installed tools from there:
# each tells VERSION, and the installed zkhost loads the installed plug-in over the installed
# example installation, without a display.
set -eu
build=$1
version=$2
prefix=$(mktemp -d)
trap 'rm -rf "$prefix"' EXIT

cmake --install "$build" --prefix "$prefix" >/dev/null
for tool in zkhost zkpublish unrar; do
    out=$(env -u DISPLAY -u WAYLAND_DISPLAY "$prefix/bin/$tool" --version)
    [ "$out" = "$tool $version" ] || { echo "$tool --version printed: $out"; exit 1; }
done
[ -f "$prefix/lib/zkupdate/plugins/libupdateservice.so" ] || { echo "no plug-in"; exit 1; }
[ -x "$prefix/bin/serve-center.sh" ] || { echo "no serve-center.sh"; exit 1; }
example="$prefix/share/zkupdate/example-install"
[ -x "$example/components/0/unrar" ] || { echo "no extraction tool in the example"; exit 1; }
[ -f "$example/resources/updateservice/network.ini" ] || { echo "no resources"; exit 1; }
# The installed build must not reach into the build tree: where a mount namespace can be made,
# the installed zkhost runs with an empty directory over it. The tree itself is never moved, so
# tests running beside this one keep their plug-in.
hide="unshare --map-root-user --mount"
if $hide sh -c 'mount -t tmpfs tmpfs "$1"' sh "$build" 2>/dev/null; then
    installed() { $hide sh -c 'mount -t tmpfs tmpfs "$1" && shift && exec "$@"' sh "$build" "$@"; }
else
    echo "note: no mount namespace here; the installed zkhost runs with the build tree in view"
    installed() { "$@"; }
fi
out=$(installed env -u DISPLAY -u WAYLAND_DISPLAY "$prefix/bin/zkhost" --config "$example/zkhost.ini" status 2>&1)
expected='UpdateService
check completed: no
updating: no
store: * in 3 directories'
# shellcheck disable=SC2254
case "$out" in $expected) ;; *) echo "installed zkhost status printed: $out"; exit 1 ;; esac
# An update where a display is named loads the installed GUI part: it finds that this display
# does not open. Without the GUI part the update runs as a console host as well, saying why,
# with the exit code of a run without a display (the check fails: nothing listens at port 1).
[ -f "$prefix/lib/libzkhostgui.so" ] || { echo "no GUI part"; exit 1; }
sed 's#^\(SimpleVersionUrl\|RegistryUrl\)=http://[^/]*/#\1=http://127.0.0.1:1/#' \
    "$example/zkhost.ini" > "$example/unreachable.ini"
update() {
    rc=0
    out=$(installed env -u WAYLAND_DISPLAY "$@" "$prefix/bin/zkhost" --config \
        "$example/unreachable.ini" --timeout 60 update 2>&1) || rc=$?
}
update -u DISPLAY
console_rc=$rc
[ "$console_rc" -eq 2 ] || { echo "update without a display ended $rc: $out"; exit 1; }
update DISPLAY=:4093
[ "$rc" -eq "$console_rc" ] || { echo "update on a closed display ended $rc: $out"; exit 1; }
echo "$out" | grep -q '^zkhost: cannot open the display; updating without the window$' ||
    { echo "update on a closed display printed: $out"; exit 1; }
rm "$prefix/lib/libzkhostgui.so"
update DISPLAY=:4093
[ "$rc" -eq "$console_rc" ] || { echo "update without the GUI part ended $rc: $out"; exit 1; }
echo "$out" | grep -q '^zkhost: cannot load the GUI part: .*libzkhostgui\.so.*; updating without the window$' ||
    { echo "update without the GUI part printed: $out"; exit 1; }
# The installed serve-center.sh serves a directory on loopback; it says where once nginx
# answers there, or ends saying why.
mkdir "$prefix/www"
echo served > "$prefix/www/file.txt"
"$prefix/bin/serve-center.sh" --ready "$prefix/served" "$prefix/www" > "$prefix/serve.out" 2>&1 &
server=$!
trap 'kill $server 2>/dev/null || true; wait $server 2>/dev/null || true; rm -rf "$prefix"' EXIT
while [ ! -s "$prefix/served" ] && kill -0 "$server" 2>/dev/null; do sleep 0.05; done
[ -s "$prefix/served" ] || { echo "serve-center.sh ended: $(cat "$prefix/serve.out")"; exit 1; }
url=$(cat "$prefix/served")
grep -qx "Serving $prefix/www at $url" "$prefix/serve.out" ||
    { echo "serve-center.sh printed: $(cat "$prefix/serve.out")"; exit 1; }
got=$(curl --noproxy '*' -fsS --max-time 5 "${url}file.txt")
[ "$got" = "served" ] || { echo "serve-center.sh served: $got"; exit 1; }
# On a port another program holds, it ends with nginx's reason.
port=${url#http://127.0.0.1:}
port=${port%/}
rc=0
"$prefix/bin/serve-center.sh" --port "$port" "$prefix/www" > "$prefix/taken.out" 2>&1 || rc=$?
[ "$rc" -eq 1 ] && grep -q "127.0.0.1:$port failed (98: Address already in use)" "$prefix/taken.out" ||
    { echo "serve-center.sh on a taken port ended $rc: $(cat "$prefix/taken.out")"; exit 1; }
echo "installed into $prefix and ran from there"
