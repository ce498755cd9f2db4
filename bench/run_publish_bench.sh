#!/usr/bin/env bash
# The publisher on a large update center, side by side with bsdtar in one hyperfine run:
#   zkpublish TREE OUT               vs  bsdtar -cf OUT.tar -C TREE .
# TREE is a generated source tree of N components (ZK_BENCH_COMPONENTS, default 100000), each with
# its own artifact-list directory holding one small artifact, plus "utility" (the tree the update
# check's benchmark publishes). Both commands archive the same files; bsdtar is the yardstick
# for walking and reading them and writing one archive, which grows linearly with the tree.
# Every run starts after the previous output is removed and the disk synced (not timed). Prints
# hyperfine's report and the ratio of the medians A/B.
#   ZK_BENCH_COMPONENTS=N  components in the tree (default 100000)
#   ZK_BENCH_RUNS=N        runs of each command (default 5)
#   ZK_BENCH_WARMUP=N      warm-up runs of each command before them (default 1)
#   ZK_BENCH_DIR=DIR       where the data goes (default: a new directory in $TMPDIR, removed after)
#   ZK_BUILD_DIR=DIR       the build to measure (default build/)
#   ZK_ZKPUBLISH=PATH      measure this zkpublish instead (nothing is built)
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${ZK_BUILD_DIR:-$root/build}"
count="${ZK_BENCH_COMPONENTS:-100000}"
runs="${ZK_BENCH_RUNS:-5}"
if [ -n "${ZK_ZKPUBLISH:-}" ]; then
    zkpublish="$ZK_ZKPUBLISH"
else
    ZK_BUILD_TARGETS="zkpublish" "$root/scripts/build.sh" >/dev/null
    zkpublish="$build/bin/zkpublish"
fi

if [ -n "${ZK_BENCH_DIR:-}" ]; then
    work="$ZK_BENCH_DIR"
    mkdir -p "$work"
else
    work="$(mktemp -d)"
    trap 'rm -rf "$work"' EXIT
fi
tree="$work/tree-$count"

# The source tree: registry/center.artifactlist, registry/<id>.component and files/<id>/data.txt
# for the ids c00000, c00001, ..., and the utility's component and file.
generate() {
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
if [ ! -f "$tree/registry/center.artifactlist" ]; then
    echo "generating $count components in $tree"
    generate
fi
find "$tree" -type f -exec cat {} + >/dev/null

echo "$(nproc) processors, $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ //')"
hyperfine --shell=none --runs "$runs" --warmup "${ZK_BENCH_WARMUP:-1}" --export-csv "$work/publish.csv" \
    --prepare "sh -c 'rm -rf \"$work/out\" \"$work/out.tar\"; sync'" \
    --command-name zkpublish "$zkpublish $tree $work/out" \
    --command-name "bsdtar -cf" "bsdtar -cf $work/out.tar -C $tree ."
rm -rf "$work/out" "$work/out.tar"
# command,mean,stddev,median,user,system,min,max: the median of each and their ratio.
awk -F, -v n="$count" 'NR == 2 { a = $4 } NR == 3 { b = $4 }
    END { printf "zkpublish / bsdtar -cf on %d components: %.3f s / %.3f s = ratio %.2f\n",
          n, a, b, a / b }' "$work/publish.csv"
