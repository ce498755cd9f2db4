# shellcheck shell=bash disable=SC2034
# Sourced by the scripts that serve a directory with serve-center.sh while they run.
#
#   serve_center READY_FILE [serve-center.sh options] DIRECTORY
#
# Starts serve-center.sh in the background (its pid in serve_pid), waits until it serves and sets
# serve_url ("http://127.0.0.1:PORT/"). Fails, after serve-center.sh has said why on stderr, when
# it ends before it serves. serve_stop stops it and waits for it (nothing when none was started).
serve_pid=""
serve_url=""
serve_center() {
    local ready="$1"
    shift
    rm -f "$ready"
    "$(dirname "${BASH_SOURCE[0]}")/serve-center.sh" --ready "$ready" "$@" >/dev/null &
    serve_pid=$!
    while [ ! -s "$ready" ]; do
        if ! kill -0 "$serve_pid" 2>/dev/null; then
            wait "$serve_pid" 2>/dev/null || true
            serve_pid=""
            return 1
        fi
        sleep 0.05
    done
    serve_url="$(cat "$ready")"
}
serve_stop() {
    [ -n "$serve_pid" ] || return 0
    kill "$serve_pid" 2>/dev/null || true
    wait "$serve_pid" 2>/dev/null || true
    serve_pid=""
}
