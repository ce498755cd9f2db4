#!/usr/bin/env bash
# Serves a directory (an update center made by zkpublish, or a directory holding several) over
# HTTP on loopback with nginx, in the foreground, until it is interrupted or terminated.
#
#   scripts/serve-center.sh [--port PORT] [--slow RATE] DIRECTORY
#
# Without --port a free loopback port is taken. With --slow every file but the version lists and
# registries ("<center>/simpleversion.rar", "<center>/registry.rar") is sent at RATE (nginx's
# limit_rate, e.g. 16k). The first line printed is the address served
# ("Serving DIRECTORY at http://127.0.0.1:PORT/"). nginx keeps its configuration, logs and
# temporary files in a directory of its own that goes when the server stops.
set -euo pipefail
port=""
rate=""
while [ $# -gt 1 ]; do
    case "$1" in
        --port) port="${2:?--port needs a number}"; shift 2 ;;
        --slow) rate="${2:?--slow needs a rate}"; shift 2 ;;
        *) break ;;
    esac
done
[ $# -eq 1 ] || { echo "usage: $0 [--port PORT] [--slow RATE] DIRECTORY" >&2; exit 2; }
www="$(cd "$1" && pwd)"
nginx_bin="${ZK_NGINX:-/usr/sbin/nginx}"
[ -x "$nginx_bin" ] || { echo "serve-center: $nginx_bin not found (Debian package nginx-light)" >&2; exit 1; }

if [ -z "$port" ]; then
    for candidate in $(shuf -i 20000-60999 -n 50); do
        if ! (exec 3<>"/dev/tcp/127.0.0.1/$candidate") 2>/dev/null; then port=$candidate; break; fi
    done
    [ -n "$port" ] || { echo "serve-center: no free loopback port found" >&2; exit 1; }
fi

slow=""
if [ -n "$rate" ]; then
    slow="location ~ ^/([^/]+/)*(simpleversion|registry)\\.rar\$ { }
        location / { limit_rate $rate; }"
fi

state="$(mktemp -d)"
mkdir -p "$state/logs"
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
        listen 127.0.0.1:$port;
        root $www;
        $slow
    }
}
CONF
echo "Serving $www at http://127.0.0.1:$port/"
"$nginx_bin" -p "$state" -c "$state/nginx.conf" -e "$state/logs/error.log" &
nginx_pid=$!
stop() {
    kill "$nginx_pid" 2>/dev/null || true
    wait "$nginx_pid" 2>/dev/null || true
    rm -rf "$state"
}
trap stop EXIT
trap 'exit 0' INT TERM
wait "$nginx_pid"
