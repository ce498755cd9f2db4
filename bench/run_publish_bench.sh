#!/usr/bin/env bash
# The publisher on large update centers, as whole processes, interleaved with a plain copy of
# the center it writes:
#   zkpublish TREE OUT      vs  cp -r CENTER OUT      (CENTER: TREE published once beforehand)
# for each size given (default: 1000 10000 100000 components). TREE is a generated source tree
# of N components, each with its own artifact-list directory holding one small artifact, plus
# "utility" (the tree the update check's benchmark publishes). cp -r makes the same directories
# and files with the same bytes, which is the floor for a writer of that many small archives.
# Rounds are interleaved (A B A B ..., or A0 A B with ZK_BENCH_BEFORE), each run after the
# previous output is removed and the disk synced (not timed); the tree and the center stay in the
# page cache. Prints the load average, the median of each command, the median of the pairwise
# ratios (min to max), the time per component, and its growth from the first size to the last.
#   ZK_BENCH_RUNS=N       rounds per size (default 5, after one warm-up round)
#   ZK_BENCH_CPUS=LIST    run every command with taskset -c LIST (default: not pinned)
#   ZK_BENCH_BEFORE=DIR   another build (its bin/zkpublish) measured in the same rounds: prints
#                         before / peer and now / before too
#   ZK_BENCH_TAR=1        also run bsdtar -cf OUT.tar -C TREE . in every round (the peer of
#                         earlier figures)
#   ZK_BENCH_DIR=DIR      where the data goes (default: a new directory in $TMPDIR, removed after)
#   ZK_BUILD_DIR=DIR      the build to measure (default build/)
#   ZK_ZKPUBLISH=PATH     measure this zkpublish instead (nothing is built)
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${ZK_BUILD_DIR:-$root/build}"
sizes=("$@")
[ ${#sizes[@]} -eq 0 ] && sizes=(1000 10000 100000)
for n in "${sizes[@]}"; do
    case "$n" in
        '' | *[!0-9]*) echo "not a number of components: $n" >&2; exit 64 ;;
    esac
done
runs="${ZK_BENCH_RUNS:-5}"
before="${ZK_BENCH_BEFORE:-}"
if [ -n "${ZK_ZKPUBLISH:-}" ]; then
    zkpublish="$ZK_ZKPUBLISH"
else
    ZK_BUILD_TARGETS="zkpublish" "$root/scripts/build.sh" >/dev/null
    zkpublish="$build/bin/zkpublish"
fi
pin=()
[ -n "${ZK_BENCH_CPUS:-}" ] && pin=(taskset -c "$ZK_BENCH_CPUS")

if [ -n "${ZK_BENCH_DIR:-}" ]; then
    work="$ZK_BENCH_DIR"
    mkdir -p "$work"
else
    work="$(mktemp -d)"
    trap 'rm -rf "$work"' EXIT
fi

# The source tree of $1 components in $2: registry/center.artifactlist, registry/<id>.component
# and files/<id>/data.txt for the ids c00000, c00001, ..., and the utility's component and file.
generate() {
    local count="$1" tree="$2"
    rm -rf "$tree"
    mkdir -p "$tree/registry" "$tree/files"
    awk -v n="$count" 'BEGIN { for (i = 0; i < n; i++) printf "c%05d\n", i }' |
        (cd "$tree/files" && xargs mkdir)
    awk -v dir="$tree" -v n="$count" 'BEGIN {
        q = "\""
        list = dir "/registry/center.artifactlist"
        print "<?xml version=" q "1.0" q " encoding=" q "UTF-8" q "?>\n<ArtifactList>" > list
        print " <AritifactDirectory ID=" q "utility" q ">\n  <Artifact Revision=" q "1" q \
            " Location=" q "unrar" q " Url=" q "!default" q "/>\n </AritifactDirectory>" > list
        u = dir "/registry/utility.component"
        print "<?xml version=" q "1.0" q " encoding=" q "UTF-8" q "?>\n<Component Type=" q \
            "Data" q " ID=" q "utility" q " Version=" q "1.0.0.0" q " Name=" q "Utilities" q \
            " Status=" q "Normal" q ">\n <DirectoryRef ID=" q "utility" q "/>\n</Component>" > u
        close(u)
        f = dir "/files/unrar"
        print "the utility" > f
        close(f)
        for (i = 0; i < n; i++) {
            id = sprintf("c%05d", i)
            print " <AritifactDirectory ID=" q id q ">\n  <Artifact Revision=" q "2" q \
                " Location=" q id "/data.txt" q " Url=" q "!default" q \
                "/>\n </AritifactDirectory>" > list
            c = dir "/registry/" id ".component"
            print "<?xml version=" q "1.0" q " encoding=" q "UTF-8" q "?>\n<Component Type=" q \
                "Data" q " ID=" q id q " Version=" q "1.0.0.1" q " Name=" q "Component " i q \
                " Status=" q "Normal" q ">\n <DirectoryRef ID=" q id q "/>\n</Component>" > c
            close(c)
            f = dir "/files/" id "/data.txt"
            print "data of " id > f
            close(f)
        }
        print "</ArtifactList>" > list
        close(list)
    }'
}

. "$root/bench/stats.sh"

echo "$(nproc) processors, $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ //')," \
    "pinned to: ${ZK_BENCH_CPUS:-none}"
echo "$runs interleaved rounds per size, medians (min to max of the ratios)"
first_us="" last_us="" first_before_us="" last_before_us=""
for n in "${sizes[@]}"; do
    tree="$work/tree-$n" center="$work/center-$n"
    if [ ! -f "$tree/registry/center.artifactlist" ]; then
        echo "generating $n components in $tree"
        generate "$n" "$tree"
    fi
    rm -rf "$center"
    "$zkpublish" "$tree" "$center" >/dev/null
    find "$tree" "$center" -type f -exec cat {} + >/dev/null
    echo "load average before $n: $(cut -d' ' -f1-3 /proc/loadavg)"
    zs=() as=() bs=() ts=() ra=() rz=() rn=() rt=()
    # A warm-up round, not counted.
    if [ -n "$before" ]; then clean && "${pin[@]}" "$before/bin/zkpublish" "$tree" "$work/out" >/dev/null; fi
    clean && "${pin[@]}" "$zkpublish" "$tree" "$work/out" >/dev/null
    clean && "${pin[@]}" cp -r "$center" "$work/out"
    for ((i = 0; i < runs; i++)); do
        if [ -n "$before" ]; then
            clean && t0=$(timed "${pin[@]}" "$before/bin/zkpublish" "$tree" "$work/out")
            zs+=("$t0")
        fi
        clean && ta=$(timed "${pin[@]}" "$zkpublish" "$tree" "$work/out")
        clean && tb=$(timed "${pin[@]}" cp -r "$center" "$work/out")
        as+=("$ta") bs+=("$tb")
        ra+=("$(ratio "$ta" "$tb")")
        if [ -n "$before" ]; then
            rz+=("$(ratio "$t0" "$tb")") rn+=("$(ratio "$ta" "$t0")")
        fi
        if [ -n "${ZK_BENCH_TAR:-}" ]; then
            clean && tt=$(timed "${pin[@]}" bsdtar -cf "$work/out.tar" -C "$tree" .)
            ts+=("$tt") rt+=("$(ratio "$ta" "$tt")")
        fi
    done
    clean
    a=$(printf '%s\n' "${as[@]}" | median)
    us=$(awk -v t="$a" -v n="$n" 'BEGIN { printf "%.1f", t * 1e6 / n }')
    printf '%7d  now %7.3f s (%s us each)  cp -r %7.3f s  now/cp %s' "$n" "$a" "$us" \
        "$(printf '%s\n' "${bs[@]}" | median)" "$(spread "${ra[@]}")"
    [ -z "$first_us" ] && first_us="$us"
    last_us="$us"
    if [ -n "$before" ]; then
        z=$(printf '%s\n' "${zs[@]}" | median)
        zus=$(awk -v t="$z" -v n="$n" 'BEGIN { printf "%.1f", t * 1e6 / n }')
        printf '  before %7.3f s (%s us each)  before/cp %s  now/before %s' "$z" "$zus" \
            "$(spread "${rz[@]}")" "$(spread "${rn[@]}")"
        [ -z "$first_before_us" ] && first_before_us="$zus"
        last_before_us="$zus"
    fi
    if [ -n "${ZK_BENCH_TAR:-}" ]; then
        printf '  bsdtar -cf %7.3f s  now/bsdtar %s' "$(printf '%s\n' "${ts[@]}" | median)" \
            "$(spread "${rt[@]}")"
    fi
    printf '\n'
done
if [ ${#sizes[@]} -gt 1 ]; then
    printf 'growth of the time per component from %d to %d: now %s' "${sizes[0]}" \
        "${sizes[${#sizes[@]} - 1]}" "$(ratio "$last_us" "$first_us")"
    [ -n "$before" ] && printf ', before %s' "$(ratio "$last_before_us" "$first_before_us")"
    printf '\n'
fi
echo "load average at the end: $(cut -d' ' -f1-3 /proc/loadavg)"
