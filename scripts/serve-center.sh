#!/usr/bin/env bash
# Serves a directory (an update center made by zkpublish, or a directory holding several) over
# HTTP on loopback with nginx, in the foreground, until it is interrupted or terminated.
#
#   scripts/serve-center.sh [--port PORT] [--slow RATE] [--ready FILE] DIRECTORY
#
# Without --port a free loopback port is taken; when another program takes it before nginx
# listens there, another port is tried. With --slow every file but the version lists and
# registries ("<center>/simpleversion.rar", "<center>/registry.rar") is sent at RATE (nginx's
# limit_rate, e.g. 16k). Once nginx answers on the port, the address served is printed as the
# first line ("Serving DIRECTORY at http://127.0.0.1:PORT/") and, with --ready, written to FILE
# (as a whole file, in one rename). When nginx cannot serve, its error log is printed and the
# exit code is 1. nginx keeps its configuration, logs and temporary files in a directory of its
# own that goes when the server stops.
set -euo pipefail
port=""
rate=""
ready=""
while [ $# -gt 1 ]; do
    case "$1" in
        --port) port="${2:?--port needs a number}"; shift 2 ;;
        --slow) rate="${2:?--slow needs a rate}"; shift 2 ;;
        --ready) ready="${2:?--ready needs a file}"; shift 2 ;;
        *) break ;;
    esac
done
[ $# -eq 1 ] || { echo "usage: $0 [--port PORT] [--slow RATE] [--ready FILE] DIRECTORY" >&2; exit 2; }
www="$(cd "$1" && pwd)"
nginx_bin="${ZK_NGINX:-/usr/sbin/nginx}"
[ -x "$nginx_bin" ] || { echo "serve-center: $nginx_bin not found (Debian package nginx-light)" >&2; exit 1; }

slow=""
if [ -n "$rate" ]; then
    slow="location ~ ^/([^/]+/)*(simpleversion|registry)\\.rar\$ { }
        location / { limit_rate $rate; }"
fi

state="$(mktemp -d)"
mkdir -p "$state/logs"
nginx_pid=""
stop() {
    if [ -n "$nginx_pid" ]; then
        kill "$nginx_pid" 2>/dev/null || true
        wait "$nginx_pid" 2>/dev/null || true
    fi
    rm -rf "$state"
}
trap stop EXIT
trap 'exit 0' INT TERM

# This server's own answer at a path no center has, so that a program that holds the port
# (nginx then fails to bind and retries for a while) is not taken for it.
token="$(od -An -N16 -tx1 /dev/urandom | tr -d ' \n')"
probe="/.serve-center-$token"

# Starts nginx on port $1. Succeeds once it answers there; fails when it ends or has not
# answered within 10 s (and is then stopped).
start() {
    local candidate="$1" answer
    cat > "$state/nginx.conf" <<CONF
daemon off;
master_process off;
worker_processes 1;
error_log $state/logs/error.log;
pid $state/nginx.pid;
events { worker_connections 64; }
http {
    access_log $state/logs/access.log;
    client_body_temp_path $state/tmp_body;
    proxy_temp_path $state/tmp_proxy;
    fastcgi_temp_path $state/tmp_fastcgi;
    uwsgi_temp_path $state/tmp_uwsgi;
    scgi_temp_path $state/tmp_scgi;
    default_type application/octet-stream;
    server {
        listen 127.0.0.1:$candidate;
        root $www;
        location = $probe { return 200 "$token"; }
        $slow
    }
}
CONF
    : > "$state/logs/error.log"
    "$nginx_bin" -p "$state" -c "$state/nginx.conf" -e "$state/logs/error.log" 2>"$state/logs/stderr" &
    nginx_pid=$!
    for _ in $(seq 200); do
        kill -0 "$nginx_pid" 2>/dev/null || break
        answer=""
        if exec 3<>"/dev/tcp/127.0.0.1/$candidate"; then
            printf 'GET %s HTTP/1.0\r\n\r\n' "$probe" >&3 || true
            IFS= read -r -d '' -t 2 answer <&3 || true
            exec 3<&-
        fi 2>/dev/null
        case "$answer" in *"$token"*) return 0 ;; esac
        sleep 0.05
    done
    kill "$nginx_pid" 2>/dev/null || true
    wait "$nginx_pid" 2>/dev/null || true
    nginx_pid=""
    return 1
}

served=""
if [ -n "$port" ]; then
    start "$port" && served=$port
else
    # Below the kernel's range of ephemeral ports, which outgoing connections take.
    low=20000
    high=$(awk '{ print $1 - 1 }' /proc/sys/net/ipv4/ip_local_port_range 2>/dev/null || echo 32767)
    [ "$high" -gt "$low" ] || high=32767
    for candidate in $(shuf -i "$low-$high" -n 20); do
        (exec 3<>"/dev/tcp/127.0.0.1/$candidate") 2>/dev/null && continue
        if start "$candidate"; then served=$candidate; break; fi
    done
fi
if [ -z "$served" ]; then
    if [ -n "$port" ]; then
        echo "serve-center: nginx did not serve on 127.0.0.1:$port; its log:" >&2
    else
        echo "serve-center: nginx did not serve on any of the loopback ports tried; its last log:" >&2
    fi
    cat "$state/logs/error.log" >&2
    [ -s "$state/logs/error.log" ] || cat "$state/logs/stderr" >&2
    exit 1
fi

url="http://127.0.0.1:$served/"
echo "Serving $www at $url"
if [ -n "$ready" ]; then
    echo "$url" > "$ready.tmp.$$"
    mv -f "$ready.tmp.$$" "$ready"
fi
wait "$nginx_pid"
