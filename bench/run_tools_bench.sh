#!/usr/bin/env bash
# The extraction tool and the publisher side by side with bsdtar, in one run, on generated data:
# a 1 GiB source tree of 2,000 files and a stored RAR 5 archive of it. Rows:
#   unrar x ARCHIVE OUT          vs  bsdtar -xf ARCHIVE -C OUT
#   unrar t ARCHIVE              vs  bsdtar -xOf ARCHIVE > /dev/null
#   zkpublish TREE OUT           vs  bsdtar -cf OUT.tar -C TREE .
# Runs are interleaved (A B A B ...), each after the previous output is removed and the disk
# synced (not timed); the archive and the tree stay in the page cache. Prints the median time of
# each command and the median of the pairwise ratios A/B.
#   ZK_BENCH_RUNS=N     pairs per row (default 7)
#   ZK_BENCH_FILES=N    files in the tree (default 2000)
#   ZK_BENCH_BYTES=N    bytes in the tree (default 1073741824)
#   ZK_BENCH_DIR=DIR    where the data goes (default: a new directory in $TMPDIR, removed after)
#   ZK_BUILD_DIR=DIR    the build to measure (default build/)
# One row alone: bench/run_tools_bench.sh extract | test | publish (default: all three).
set -euo pipefail
for r in "$@"; do
    case "$r" in
        extract | test | publish) ;;
        *) echo "unknown row: $r (extract, test or publish)" >&2; exit 64 ;;
    esac
done
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${ZK_BUILD_DIR:-$root/build}"
runs="${ZK_BENCH_RUNS:-7}"
ZK_BUILD_TARGETS="unrar zkpublish tools_bench_data" "$root/scripts/build.sh" >/dev/null

if [ -n "${ZK_BENCH_DIR:-}" ]; then
    work="$ZK_BENCH_DIR"
    mkdir -p "$work"
else
    work="$(mktemp -d)"
    trap 'rm -rf "$work"' EXIT
fi
unrar="$build/bin/unrar"
zkpublish="$build/bin/zkpublish"
if [ ! -f "$work/data.rar" ]; then
    echo "generating the data in $work"
    rm -rf "$work/tree"
    "$build/bench/tools_bench_data" tree "$work/tree" "${ZK_BENCH_FILES:-2000}" \
        "${ZK_BENCH_BYTES:-1073741824}"
    "$build/bench/tools_bench_data" rar "$work/tree/files" "$work/data.rar"
fi
cat "$work/data.rar" >/dev/null
find "$work/tree" -type f -exec cat {} + >/dev/null

# Seconds of one run of "$@" (a shell function or command).
timed() {
    local start end
    start=$EPOCHREALTIME
    "$@"
    end=$EPOCHREALTIME
    echo "$start $end" | awk '{ printf "%.6f\n", $2 - $1 }'
}
clean() {
    rm -rf "$work/out" "$work/out.tar"
    sync
}
median() { sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

a_unrar_x() { "$unrar" x -o+ "$work/data.rar" "$work/out" >/dev/null; }
b_bsdtar_x() { mkdir -p "$work/out" && bsdtar -xf "$work/data.rar" -C "$work/out"; }
a_unrar_t() { "$unrar" t "$work/data.rar" >/dev/null; }
b_bsdtar_t() { bsdtar -xOf "$work/data.rar" >/dev/null; }
a_zkpublish() { "$zkpublish" "$work/tree" "$work/out" >/dev/null; }
b_bsdtar_c() { bsdtar -cf "$work/out.tar" -C "$work/tree" .; }

row() {
    local label="$1" a="$2" b="$3" ta tb
    local as=() bs=() rs=()
    clean && "$a" && clean && "$b"  # warm-up, not counted
    for ((i = 0; i < runs; i++)); do
        clean && ta=$(timed "$a")
        clean && tb=$(timed "$b")
        as+=("$ta") bs+=("$tb")
        rs+=("$(awk -v a="$ta" -v b="$tb" 'BEGIN { printf "%.4f\n", a / b }')")
    done
    clean
    printf '%-12s %8.3f s   peer %8.3f s   ratio %.2f (min %.2f, max %.2f)\n' "$label" \
        "$(printf '%s\n' "${as[@]}" | median)" "$(printf '%s\n' "${bs[@]}" | median)" \
        "$(printf '%s\n' "${rs[@]}" | median)" "$(printf '%s\n' "${rs[@]}" | sort -g | head -1)" \
        "$(printf '%s\n' "${rs[@]}" | sort -g | tail -1)"
}

echo "$(nproc) processors, $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ //')"
echo "$runs interleaved pairs per row, medians"
rows=("$@")
[ ${#rows[@]} -eq 0 ] && rows=(extract test publish)
for r in "${rows[@]}"; do
    case "$r" in
        extract) row "unrar x" a_unrar_x b_bsdtar_x ;;
        test) row "unrar t" a_unrar_t b_bsdtar_t ;;
        publish) row "zkpublish" a_zkpublish b_bsdtar_c ;;
    esac
done
