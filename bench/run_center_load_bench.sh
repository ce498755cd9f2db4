#!/usr/bin/env bash
# The load of an update center: what one installation's check costs the center, measured on
# real checks (zkhost against nginx on loopback, every byte nginx sent and received as its access
# log counts them: headers and bodies), and what that makes for many installations.
#
#   bench/run_center_load_bench.sh [COMPONENTS]      (default 1000)
#
# A signed center of COMPONENTS components of one small artifact each (the example key) is
# published, an installation trusting that key updated from it, and then measured:
#   up to date, kept nothing   a check of the unchanged center by an installation that keeps no
#                              copies (every check before conditional requests): the version
#                              list and its signature, whole
#   up to date, conditional    the same with the copies the last check kept: 304 answers
#   release, held back         the first check after a new publication at --rollout 10 of an
#                              installation the rollout holds back: the new version list and
#                              signature, no registry
#   release, released          the same for one it releases: the registry too, and then its
#                              update (every artifact of the newer components)
# Prints the measured rows, then requests per second and bytes per day at the center for 10^4,
# 10^6 and 10^8 installations checking twice a day: with and without conditional checks while
# nothing changes, and on the day of a release at 10 % (each installation's first check that day
# sees the new center, the other one is answered 304; a tenth also updates). Averages over the
# day: the timer's RandomizedDelaySec is what keeps the peak near them (docs/scale.md).
#   ZK_BENCH_DIR=DIR   where the data goes (default: a new directory in $TMPDIR, removed after)
#   ZK_BUILD_DIR=DIR   the build to measure (default build/)
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${ZK_BUILD_DIR:-$root/build}"
components="${1:-1000}"
ZK_BUILD_TARGETS="zkhost zkpublish unrar updateservice example_install" \
    "$root/scripts/build.sh" >/dev/null

if [ -n "${ZK_BENCH_DIR:-}" ]; then
    work="$ZK_BENCH_DIR"
    mkdir -p "$work"
else
    work="$(mktemp -d)"
fi
nginx_pid=""
cleanup() {
    if [ -n "$nginx_pid" ]; then
        kill "$nginx_pid" 2>/dev/null || true
        wait "$nginx_pid" 2>/dev/null || true
    fi
    [ -n "${ZK_BENCH_DIR:-}" ] || rm -rf "$work"
}
trap cleanup EXIT

# nginx with an access log of what each request cost: its status, the bytes sent (headers and
# body) and the bytes of the request.
mkdir -p "$work/www" "$work/nginx/logs"
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
cat > "$work/nginx/nginx.conf" <<CONF
daemon off;
master_process off;
worker_processes 1;
error_log $work/nginx/logs/error.log;
pid $work/nginx/nginx.pid;
events { worker_connections 64; }
http {
    log_format load '\$request_uri \$status \$bytes_sent \$request_length';
    access_log $work/nginx/logs/access.log load;
    client_body_temp_path $work/nginx/tmp_body;
    proxy_temp_path $work/nginx/tmp_proxy;
    fastcgi_temp_path $work/nginx/tmp_fastcgi;
    uwsgi_temp_path $work/nginx/tmp_uwsgi;
    scgi_temp_path $work/nginx/tmp_scgi;
    default_type application/octet-stream;
    server {
        listen 127.0.0.1:$port;
        root $work/www;
    }
}
CONF
"${ZK_NGINX:-/usr/sbin/nginx}" -p "$work/nginx" -c "$work/nginx/nginx.conf" 2>"$work/nginx/stderr" &
nginx_pid=$!
for _ in $(seq 100); do
    curl -s -o /dev/null "http://127.0.0.1:$port/" && break
    sleep 0.1
done
base="http://127.0.0.1:$port/center"

q='"'
xml='<?xml version="1.0" encoding="UTF-8"?>'
# A source tree of N components c00000... at VERSION with one small artifact each (revision
# REVISION), plus utility.
generate_tree() {
    local tree="$1" n="$2" version="$3" revision="$4"
    rm -rf "$tree"
    mkdir -p "$tree/registry" "$tree/files"
    awk -v n="$n" 'BEGIN { for (i = 0; i < n; i++) printf "c%05d\n", i }' |
        (cd "$tree/files" && xargs -r mkdir)
    awk -v dir="$tree" -v n="$n" -v q="$q" -v xml="$xml" -v version="$version" \
        -v revision="$revision" 'BEGIN {
        list = dir "/registry/center.artifactlist"
        print xml "\n<ArtifactList>" > list
        print " <AritifactDirectory ID=" q "utility" q ">\n  <Artifact Revision=" q "1" q \
            " Location=" q "unrar" q " Url=" q "!default" q "/>\n </AritifactDirectory>" > list
        u = dir "/registry/utility.component"
        print xml "\n<Component Type=" q "Data" q " ID=" q "utility" q " Version=" q \
            "1.0.0.0" q " Name=" q "Utilities" q " Status=" q "Normal" q ">\n <DirectoryRef ID=" \
            q "utility" q "/>\n</Component>" > u
        close(u)
        for (i = 0; i < n; i++) {
            id = sprintf("c%05d", i)
            print " <AritifactDirectory ID=" q id q ">\n  <Artifact Revision=" q revision q \
                " Location=" q id "/data.txt" q " Url=" q "!default" q \
                "/>\n </AritifactDirectory>" > list
            c = dir "/registry/" id ".component"
            print xml "\n<Component Type=" q "Data" q " ID=" q id q " Version=" q version q \
                " Name=" q "Component " i q " Status=" q "Normal" q ">\n <DirectoryRef ID=" q id q \
                "/>\n</Component>" > c
            close(c)
            f = dir "/files/" id "/data.txt"
            print "data of " id " at " version > f
            close(f)
        }
        print "</ArtifactList>" > list
        close(list)
    }'
}

publish() {
    "$build/bin/zkpublish" --url "$base" --file "unrar=$build/bin/unrar" \
        --sign "$root/examples/keys/example-center.key" "$@" "$work/www/center" >/dev/null
}

# An installation of utility alone that trusts the example key.
install="$work/install"
make_install() {
    rm -rf "$install"
    mkdir -p "$install/registry" "$install/components/0" "$install/work" "$install/resources"
    cp "$build/bin/unrar" "$install/components/0/unrar"
    cp -r "$build/examples/install/resources/." "$install/resources/"
    printf '%s\n<Component Type="Data" ID="utility" Version="1.0.0.0" Name="Utilities" Status="Normal">\n <Artifact Revision="1" Location="unrar" Directory="components/0" Url="!default" RootFlag="0" Flags="0"/>\n</Component>\n' \
        "$xml" > "$install/registry/utility.1.0.0.0.component"
    sed -e "s|^SimpleVersionUrl=.*|SimpleVersionUrl=$base/simpleversion.rar|" \
        -e "s|^RegistryUrl=.*|RegistryUrl=$base/registry.rar|" \
        -e "s|^PluginDirectory=.*|PluginDirectory=$build/plugins|" \
        "$build/examples/install/zkhost.ini" > "$install/zkhost.ini"
}

log="$work/nginx/logs/access.log"
# Runs zkhost COMMAND... (exit codes 0 and 1 are successes) and prints "REQUESTS BYTES" of what
# it cost the center: its requests, and the bytes of them and of their answers.
measure() {
    local before after code=0
    before=$(wc -l < "$log")
    env -u DISPLAY "$build/bin/zkhost" --config "$install/zkhost.ini" --timeout 600 "$@" \
        >"$work/out" 2>&1 || code=$?
    if [ "$code" -gt 1 ]; then
        echo "zkhost $* failed with exit code $code:" >&2
        cat "$work/out" >&2
        exit 1
    fi
    after=$(wc -l < "$log")
    tail -n "$((after - before))" "$log" | awk '{ n++; b += $3 + $4 } END { printf "%d %d\n", n, b }'
}

generate_tree "$work/v1" "$components" 1.0.0.1 1
publish "$work/v1"
make_install
measure update >/dev/null
# Up to date: the same check without the kept copies, and with them.
rm -f "$install/work/center.kept"
read -r kept_nothing_requests kept_nothing_bytes < <(measure check)
rm -f "$install/work/center.kept"
measure check >/dev/null  # keeps the copies again
read -r conditional_requests conditional_bytes < <(measure check)

# A release at 10 %: one installation of each kind, found by its bucket (a new id per try).
generate_tree "$work/v2" "$components" 1.0.0.2 2
publish "$work/v2" --rollout 10
saved="$work/saved-install"
rm -rf "$saved" && cp -a "$install" "$saved"
held_requests="" released_requests=""
for _ in $(seq 200); do
    rm -rf "$install" && cp -a "$saved" "$install"
    rm -f "$install/work/installation-id"
    read -r requests bytes < <(measure check)
    bucket=$(python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["rollout"]["bucket"])' \
        "$install/work/run-report.json")
    if [ "$bucket" -lt 10 ] && [ -z "$released_requests" ]; then
        released_requests=$requests released_bytes=$bytes
        # Its update: the check again (304) and every newer artifact.
        read -r update_requests update_bytes < <(measure update)
    elif [ "$bucket" -ge 10 ] && [ -z "$held_requests" ]; then
        held_requests=$requests held_bytes=$bytes
    fi
    [ -n "$held_requests" ] && [ -n "$released_requests" ] && break
done

printf 'A center of %d components, signed; one installation'"'"'s check as nginx counted it:\n' \
    "$components"
printf '  %-32s %9s %12s\n' "check" "requests" "bytes"
printf '  %-32s %9d %12d\n' "up to date, kept nothing" "$kept_nothing_requests" "$kept_nothing_bytes"
printf '  %-32s %9d %12d\n' "up to date, conditional" "$conditional_requests" "$conditional_bytes"
printf '  %-32s %9d %12d\n' "release, held back" "$held_requests" "$held_bytes"
printf '  %-32s %9d %12d\n' "release, released" "$released_requests" "$released_bytes"
printf '  %-32s %9d %12d\n' "release, released: its update" "$update_requests" "$update_bytes"
echo
python3 - "$kept_nothing_requests" "$kept_nothing_bytes" "$conditional_requests" \
    "$conditional_bytes" "$held_requests" "$held_bytes" "$released_requests" "$released_bytes" \
    "$update_requests" "$update_bytes" <<'PY'
import sys
kr, kb, cr, cb, hr, hb, rr, rb, ur, ub = map(float, sys.argv[1:])
day = 86400.0
def size(b):
    for unit in ("B", "KB", "MB", "GB", "TB", "PB"):
        if b < 1000 or unit == "PB":
            return f"{b:.3g} {unit}"
        b /= 1000
rows = [
    ("unchanged, kept nothing", lambda n: (2 * n * kr, 2 * n * kb)),
    ("unchanged, conditional", lambda n: (2 * n * cr, 2 * n * cb)),
    # The first check of the day sees the release, the second is answered 304.
    ("release at 10 %, conditional",
     lambda n: (n * (0.9 * hr + 0.1 * (rr + ur)) + n * cr,
                n * (0.9 * hb + 0.1 * (rb + ub)) + n * cb)),
]
print("Installations checking twice a day, averaged over the day:")
print(f"  {'':30} {'installations':>14} {'requests/s':>12} {'bytes/day':>12}")
for name, load in rows:
    for n in (1e4, 1e6, 1e8):
        requests, bytes_ = load(n)
        print(f"  {name:30} {n:>14.0e} {requests / day:>12.4g} {size(bytes_):>12}")
PY
