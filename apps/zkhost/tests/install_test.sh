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
example="$prefix/share/zkupdate/example-install"
[ -x "$example/components/0/unrar" ] || { echo "no extraction tool in the example"; exit 1; }
[ -f "$example/resources/updateservice/network.ini" ] || { echo "no resources"; exit 1; }
# The installed build must not reach into the build tree.
mv "$build/plugins" "$build/plugins.away"
trap 'mv "$build/plugins.away" "$build/plugins"; rm -rf "$prefix"' EXIT
out=$(env -u DISPLAY -u WAYLAND_DISPLAY "$prefix/bin/zkhost" --config "$example/zkhost.ini" status 2>&1)
expected='UpdateService
check completed: no
updating: no'
[ "$out" = "$expected" ] || { echo "installed zkhost status printed: $out"; exit 1; }
echo "installed into $prefix and ran from there"
