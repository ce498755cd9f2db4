#!/usr/bin/env bash
# The extraction tool and the publisher side by side with bsdtar, as whole processes, in one run,
# on generated data. Rows (default: all):
#   extract   unrar x -o+ data.rar OUT     vs  bsdtar -xf data.rar -C OUT     1 GiB, 2,000 files
#   test      unrar t data.rar             vs  bsdtar -xOf data.rar >/dev/null
#   publish   zkpublish TREE OUT           vs  bsdtar -cf OUT.tar -C TREE .
#   x5, x4    unrar x -o+ small.rar OUT    vs  bsdtar -xf small.rar -C OUT    50,000 files of
#   t5, t4    unrar t small.rar            vs  bsdtar -xOf small.rar '*.bin'  1 to 8 KiB, RAR 5/4
#                                              >/dev/null
# data.rar is a stored RAR 5 archive of the 1 GiB tree (no directory entries: bsdtar -xO cannot
# read those of RAR 5); small.rar holds 500 directories of 100 files each, directories first.
# The peer of `t` reads every entry's data as `t` must (bsdtar -tf reads only the headers); its
# pattern leaves out the directories, whose data bsdtar -xO refuses to read in RAR 5.
# Runs are interleaved (A B A B ..., or A0 A B with ZK_BENCH_BEFORE), each after the previous
# output is removed and the disk synced (not timed); the archives and the tree stay in the page
# cache. Prints the load average, the median time of each command and the median of the pairwise
# ratios.
#   ZK_BENCH_RUNS=N       rounds per row (default 7, after one warm-up round)
#   ZK_BENCH_CPUS=LIST    run every command with taskset -c LIST (default: not pinned)
#   ZK_BENCH_BEFORE=DIR   another build (its bin/unrar and bin/zkpublish) measured in the same
#                         rounds: prints before / peer and now / before too
#   ZK_BENCH_FILES=N      files in the 1 GiB tree (default 2000)
#   ZK_BENCH_BYTES=N      bytes in that tree (default 1073741824)
#   ZK_BENCH_SMALL=N      files in small.rar (default 50000)
#   ZK_BENCH_DIR=DIR      where the data goes (default: a new directory in $TMPDIR, removed after)
#   ZK_BUILD_DIR=DIR      the build to measure (default build/)
set -euo pipefail
rows=("$@")
[ ${#rows[@]} -eq 0 ] && rows=(extract test publish x5 x4 t5 t4)
for r in "${rows[@]}"; do
    case "$r" in
        extract | test | publish | x5 | x4 | t5 | t4) ;;
        *) echo "unknown row: $r (extract, test, publish, x5, x4, t5 or t4)" >&2; exit 64 ;;
    esac
done
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${ZK_BUILD_DIR:-$root/build}"
runs="${ZK_BENCH_RUNS:-7}"
before="${ZK_BENCH_BEFORE:-}"
ZK_BUILD_TARGETS="unrar zkpublish tools_bench_data" "$root/scripts/build.sh" >/dev/null
pin=()
[ -n "${ZK_BENCH_CPUS:-}" ] && pin=(taskset -c "$ZK_BENCH_CPUS")

if [ -n "${ZK_BENCH_DIR:-}" ]; then
    work="$ZK_BENCH_DIR"
    mkdir -p "$work"
else
    work="$(mktemp -d)"
    trap 'rm -rf "$work"' EXIT
fi
data="$build/bench/tools_bench_data"
large=false small=false
for r in "${rows[@]}"; do
    case "$r" in
        extract | test | publish) large=true ;;
        *) small=true ;;
    esac
done
if $large && [ ! -f "$work/data.rar" ]; then
    echo "generating the 1 GiB tree in $work"
    rm -rf "$work/tree"
    "$data" tree "$work/tree" "${ZK_BENCH_FILES:-2000}" "${ZK_BENCH_BYTES:-1073741824}"
    "$data" rar "$work/tree/files" "$work/data.rar"
fi
if $small && [ ! -f "$work/small4.rar" ]; then
    echo "generating the small files in $work"
    rm -rf "$work/small"
    "$data" small "$work/small" "${ZK_BENCH_SMALL:-50000}" 1024 8192
    "$data" rar5dirs "$work/small" "$work/small5.rar"
    "$data" rar4dirs "$work/small" "$work/small4.rar"
    rm -rf "$work/small"
fi
for f in "$work"/*.rar; do cat "$f" >/dev/null; done
$large && find "$work/tree" -type f -exec cat {} + >/dev/null

. "$root/bench/stats.sh"

# The commands: the tool's take the build directory first.
unrar_x() { "${pin[@]}" "$1/bin/unrar" x -o+ "$work/$2" "$work/out" >/dev/null; }
unrar_t() { "${pin[@]}" "$1/bin/unrar" t "$work/$2" >/dev/null; }
zkpublish() { "${pin[@]}" "$1/bin/zkpublish" "$work/tree" "$work/out" >/dev/null; }
bsdtar_x() { mkdir -p "$work/out" && "${pin[@]}" bsdtar -xf "$work/$1" -C "$work/out"; }
bsdtar_xO() { "${pin[@]}" bsdtar -xOf "$work/$1" >/dev/null; }
bsdtar_xO_files() { "${pin[@]}" bsdtar -xOf "$work/$1" '*.bin' >/dev/null; }
bsdtar_c() { "${pin[@]}" bsdtar -cf "$work/out.tar" -C "$work/tree" .; }

# row LABEL "TOOL ARGS" "PEER ARGS": the tool's command gets the build directory put first.
row() {
    local label="$1" a="$2" b="$3" t0 ta tb
    local zs=() as=() bs=() ra=() rz=() rn=()
    # Warm-up round, not counted.
    if [ -n "$before" ]; then clean && ${a%% *} "$before" ${a#* }; fi
    clean && ${a%% *} "$build" ${a#* } && clean && $b
    for ((i = 0; i < runs; i++)); do
        if [ -n "$before" ]; then
            clean && t0=$(timed ${a%% *} "$before" ${a#* })
            zs+=("$t0")
        fi
        clean && ta=$(timed ${a%% *} "$build" ${a#* })
        clean && tb=$(timed $b)
        as+=("$ta") bs+=("$tb")
        ra+=("$(ratio "$ta" "$tb")")
        if [ -n "$before" ]; then
            rz+=("$(ratio "$t0" "$tb")") rn+=("$(ratio "$ta" "$t0")")
        fi
    done
    clean
    printf '%-8s now %7.3f s  peer %7.3f s  now/peer %s' "$label" \
        "$(printf '%s\n' "${as[@]}" | median)" "$(printf '%s\n' "${bs[@]}" | median)" \
        "$(spread "${ra[@]}")"
    if [ -n "$before" ]; then
        printf '  before %7.3f s  before/peer %s  now/before %s' \
            "$(printf '%s\n' "${zs[@]}" | median)" "$(spread "${rz[@]}")" "$(spread "${rn[@]}")"
    fi
    printf '\n'
}

echo "$(nproc) processors, $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ //')," \
    "pinned to: ${ZK_BENCH_CPUS:-none}"
echo "load average at the start: $(cut -d' ' -f1-3 /proc/loadavg)"
echo "$runs interleaved rounds per row, medians (min to max of the ratios)"
for r in "${rows[@]}"; do
    case "$r" in
        extract) row "extract" "unrar_x data.rar" "bsdtar_x data.rar" ;;
        test) row "test" "unrar_t data.rar" "bsdtar_xO data.rar" ;;
        publish) row "publish" "zkpublish tree" "bsdtar_c" ;;
        x5) row "x RAR 5" "unrar_x small5.rar" "bsdtar_x small5.rar" ;;
        x4) row "x RAR 4" "unrar_x small4.rar" "bsdtar_x small4.rar" ;;
        t5) row "t RAR 5" "unrar_t small5.rar" "bsdtar_xO_files small5.rar" ;;
        t4) row "t RAR 4" "unrar_t small4.rar" "bsdtar_xO_files small4.rar" ;;
    esac
done
echo "load average at the end: $(cut -d' ' -f1-3 /proc/loadavg)"
