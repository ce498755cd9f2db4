#!/usr/bin/env bash
# Delta downloads as a user meets them: whole commands, run in turn (A B A B ...), on centers
# served by nginx on loopback. The artifact is a program of 64 MiB (ZK_DELTA_MIB) of which 1 %
# changed from the installed release (64 blocks of 10 KiB spread over it). Rows:
#   update   zkhost update of the program, the center offering the patch (zkpublish --previous)
#            vs  the same center published without it (the whole archive); bytes fetched (the
#            artifacts the run report names) and wall seconds; on loopback as it is, and served at
#            ZK_DELTA_RATE per download (nginx's limit_rate, default 10m: 10 MB/s, a fast line)
#   publish  zkpublish --previous of the new release  vs  zkpublish of it without --previous
#            (what making the patch costs), beside  zstd --patch-from=OLD NEW  of the same files
# Before every update run the installation is put back as it was (not timed) and the disk
# synced. Prints per command the median wall seconds, the bytes fetched, and the medians of the
# pairwise ratios.
#   ZK_BENCH_RUNS=N      pairs per row (default 5, after one warm-up pair)
#   ZK_DELTA_MIB=N       the program's size in MiB (default 64)
#   ZK_DELTA_RATE=RATE   the rate of the second row (an nginx rate, default 10m)
#   ZK_BENCH_DIR=DIR     where the data goes (default: a new directory in $TMPDIR, removed after)
#   ZK_BUILD_DIR=DIR     the build to measure (default build/)
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${ZK_BUILD_DIR:-$root/build}"
runs="${ZK_BENCH_RUNS:-5}"
mib="${ZK_DELTA_MIB:-64}"
ZK_BUILD_TARGETS="zkhost zkpublish unrar updateservice example_install" \
    "$root/scripts/build.sh" >/dev/null
# shellcheck source=bench/stats.sh
. "$root/bench/stats.sh"

if [ -n "${ZK_BENCH_DIR:-}" ]; then
    work="$ZK_BENCH_DIR"
    mkdir -p "$work"
else
    work="$(mktemp -d)"
fi
pids=()
cleanup() {
    for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; wait "$p" 2>/dev/null || true; done
    [ -n "${ZK_BENCH_DIR:-}" ] || rm -rf "$work"
}
trap cleanup EXIT

mkdir -p "$work/www"
# shellcheck source=scripts/serve-lib.sh
. "$root/scripts/serve-lib.sh"
serve_center "$work/served" "$work/www" || { echo "the centers cannot be served" >&2; exit 1; }
pids+=("$serve_pid")
base="${serve_url%/}"
serve_center "$work/served-slow" --slow "${ZK_DELTA_RATE:-10m}" "$work/www" ||
    { echo "the centers cannot be served" >&2; exit 1; }
pids+=("$serve_pid")
slow="${serve_url%/}"

# The two releases of the program: random bytes, and the same with 1 % changed.
python3 - "$work/old.bin" "$work/new.bin" "$mib" <<'EOF'
import random, sys
size = int(sys.argv[3]) << 20
rng = random.Random(7)
old = bytearray(rng.randbytes(size))
open(sys.argv[1], "wb").write(old)
block = 10 * 1024
for i in range(64):
    at = (i * (size // 64)) + 4096
    old[at:at + block] = rng.randbytes(block)
open(sys.argv[2], "wb").write(old)
EOF

# Release 2 (the installed one) and release 3 of the example center with the big program.
release() {
    local n="$1" program="$2" dir="$work/source$1"
    rm -rf "$dir"
    cp -r "$root/examples/center/v2" "$dir"
    sed -i "s/Version=\"1\.1\.0\.0\"/Version=\"1.$((n - 1)).0.0\"/" "$dir/registry/zkapp.component"
    sed -i "s/Revision=\"2\" Location=\"bin\/zkapp\"/Revision=\"$n\" Location=\"bin\/zkapp\"/" \
        "$dir/registry/artifacts.artifactlist"
    cp "$program" "$dir/files/bin/zkapp"
}
release 2 "$work/old.bin"
release 3 "$work/new.bin"
zkpublish() {
    "$build/bin/zkpublish" --file "unrar=$build/bin/unrar" "$@" >/dev/null
}
zkpublish --url "$base/r2" "$work/source2" "$work/www/r2"
zkpublish --url "$base/whole3" "$work/source3" "$work/www/whole3"
zkpublish --url "$base/patch3" --previous "$work/www/r2" "$work/source3" "$work/www/patch3"
[ -f "$work/www/patch3/bin/zkapp.rar.from-2.zst" ] || { echo "no patch was published" >&2; exit 1; }

# The installation at release 2 (no trusted key: the centers are unsigned).
make_install() {
    local dir="$1" center="$2"
    rm -rf "$dir"
    cp -a "$build/examples/install" "$dir"
    rm -f "$dir"/resources/*/trusted.pub "$dir"/resources/*/trusted.center
    sed -i -e "s|^SimpleVersionUrl=.*|SimpleVersionUrl=$base/$center/simpleversion.rar|" \
        -e "s|^RegistryUrl=.*|RegistryUrl=$base/$center/registry.rar|" \
        -e "s|^PluginDirectory=.*|PluginDirectory=$build/plugins|" "$dir/zkhost.ini"
}
make_install "$work/pristine" r2
env -u DISPLAY -u WAYLAND_DISPLAY "$build/bin/zkhost" --config "$work/pristine/zkhost.ini" \
    update >/dev/null
# The bytes of the artifacts the last run report of `install` names.
fetched() {
    python3 - "$1/work/run-report.json" "$base" "$work/www" <<'EOF'
import json, os, sys
report = json.load(open(sys.argv[1]))
total = 0
for s in report["servers"]:
    if s["file"] == "artifact" and s["outcome"] == "ok":
        path = s["url"].split("/", 3)[3]
        total += os.path.getsize(sys.argv[3] + "/" + path)
print(total)
EOF
}
update_from() {
    local center="$1" server="$2"
    rm -rf "$work/install"
    cp -a "$work/pristine" "$work/install"
    sed -i -e "s|$base/r2/|$server/$center/|" "$work/install/zkhost.ini"
    sync
    local seconds
    seconds=$(timed env -u DISPLAY -u WAYLAND_DISPLAY "$build/bin/zkhost" --config \
        "$work/install/zkhost.ini" update)
    grep -q 'Version="1.2.0.0"' "$work/install/registry/"zkapp* ||
        { echo "the update to $center did not install 1.2.0.0" >&2; exit 1; }
    echo "$seconds $(fetched "$work/install")"
}

update_row() {
    local server="$1" what="$2"
    local patch_s=() whole_s=() patch_b=() whole_b=() ratios_s=() ratios_b=()
    local i ps pb ws wb
    for i in $(seq 0 "$runs"); do
        read -r ps pb <<<"$(update_from patch3 "$server")"
        read -r ws wb <<<"$(update_from whole3 "$server")"
        [ "$i" -eq 0 ] && continue  # warm-up
        patch_s+=("$ps") whole_s+=("$ws") patch_b+=("$pb") whole_b+=("$wb")
        ratios_s+=("$(ratio "$ps" "$ws")") ratios_b+=("$(ratio "$pb" "$wb")")
    done
    echo "update of a ${mib} MiB program, 1 % changed, $what ($runs pairs):"
    echo "  patch: $(spread "${patch_s[@]}") s, $(printf '%s\n' "${patch_b[@]}" | median) bytes fetched"
    echo "  whole: $(spread "${whole_s[@]}") s, $(printf '%s\n' "${whole_b[@]}" | median) bytes fetched"
    echo "  patch/whole: time $(printf '%s\n' "${ratios_s[@]}" | median), bytes $(printf '%s\n' "${ratios_b[@]}" | median)"
}
echo "load average: $(cut -d' ' -f1-3 /proc/loadavg)"
update_row "$base" "loopback"
update_row "$slow" "at ${ZK_DELTA_RATE:-10m} per download"

with_s=() without_s=() zstd_s=() ratios=()
for i in $(seq 0 "$runs"); do
    rm -rf "$work/pub"; sync
    a=$(timed zkpublish --url "$base/pub" --previous "$work/www/r2" "$work/source3" "$work/pub")
    rm -rf "$work/pub"; sync
    b=$(timed zkpublish --url "$base/pub" "$work/source3" "$work/pub")
    rm -f "$work/patch.zst"; sync
    c=$(timed zstd -q -f --patch-from="$work/old.bin" "$work/new.bin" -o "$work/patch.zst")
    [ "$i" -eq 0 ] && continue
    with_s+=("$a") without_s+=("$b") zstd_s+=("$c")
    ratios+=("$(awk -v a="$a" -v b="$b" -v c="$c" 'BEGIN { printf "%.4f\n", (a - b) / c }')")
done
echo "publication of the new release ($runs runs each):"
echo "  zkpublish --previous: $(spread "${with_s[@]}") s"
echo "  zkpublish:            $(spread "${without_s[@]}") s"
echo "  zstd --patch-from:    $(spread "${zstd_s[@]}") s ($(stat -c %s "$work/patch.zst") bytes; zkpublish's patch: $(stat -c %s "$work/www/patch3/bin/zkapp.rar.from-2.zst") bytes)"
echo "  (zkpublish --previous - zkpublish) / zstd --patch-from: $(printf '%s\n' "${ratios[@]}" | median)"
