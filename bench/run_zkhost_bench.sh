#!/usr/bin/env bash
# zkhost's commands as a user runs them, side by side with their peers: whole processes, run in
# turn (A B A B ..., or A A' B with a second build), on the same processors, on generated update
# centers served by nginx on loopback. Rows:
#   check N       zkhost check, N components all newer than installed  vs  curl of both archives
#                 + unrar x of each into a fresh directory + cat of the extracted files (what
#                 the check reads after the tool: the version list and every registry file)
#   update A S    zkhost update of one component of A artifacts of S bytes (none installed)
#                 vs  curl --parallel --parallel-max 3 of the A archives + unrar x of each
#   status N      zkhost status with N installed components  vs  the same with one installed
#   registry N    loading the registry of a center of N components (bench/metadata_bench --load)
#                 vs  cat of its files
#   publish N     zkpublish of the check row's source tree of N components into a new directory
#                 vs  cp -r of the center it makes (its largest resident memory is the row's
#                 point: the time is run_publish_bench.sh's)
#   signed check N / signed update A S
#                 the same zkhost check or update against a signed center (every artifact with
#                 its size and SHA-256) for an installation that trusts its key  vs  against the
#                 same center unsigned and without digests, for one that trusts no key
# A run that exits with another code than the command's success (check: 1, updates available;
# the rest: 0) stops the script: a figure of a failed run is no figure.
# Before every run the results of every command's previous run are removed and the disk synced
# (not timed): each check starts with an empty working directory, each update with the
# installation as it was, and no run meets the files of another (whose page cache the kernel
# would have to reclaim: an A2 that ran after A's 2 GiB of an update of 1 GiB took 1.5 times as
# long as the same build in A).
# Prints the load average, then per command the median wall and CPU seconds and the largest
# resident memory of one process, and the medians of the pairwise ratios to the peer.
#   ZK_BENCH_RUNS=N      pairs per row (default 5, after one warm-up pair)
#   ZK_BENCH_CPUS=LIST   taskset processor list for every run (default: all)
#   ZK_BENCH_DIR=DIR     where the data goes (default: a new directory in $TMPDIR, removed after)
#   ZK_BUILD_DIR=DIR     the build to measure (default build/)
#   ZK_BENCH_BEFORE=DIR  a second build (e.g. of an earlier commit), measured in the same rounds
# Example: bench/run_zkhost_bench.sh check 10000 update 100 1048576 status 10000
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${ZK_BUILD_DIR:-$root/build}"
before="${ZK_BENCH_BEFORE:-}"
runs="${ZK_BENCH_RUNS:-5}"
cpus="${ZK_BENCH_CPUS:-0-$(($(nproc) - 1))}"
ZK_BUILD_TARGETS="zkhost zkpublish unrar updateservice metadata_bench tools_bench_data example_install" \
    "$root/scripts/build.sh" >/dev/null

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

# One Xvfb for every zkhost run that may open the update window.
if [ -z "${DISPLAY:-}" ]; then
    for n in $(seq 90 140); do
        [ -e "/tmp/.X$n-lock" ] || { display=":$n"; break; }
    done
    Xvfb "$display" -screen 0 1280x1024x24 -nolisten tcp >/dev/null 2>&1 &
    pids+=($!)
    export DISPLAY="$display"
    sleep 1
fi

mkdir -p "$work/www"
# shellcheck source=scripts/serve-lib.sh
. "$root/scripts/serve-lib.sh"
serve_center "$work/served" "$work/www" || { echo "the centers cannot be served" >&2; exit 1; }
pids+=("$serve_pid")
base="${serve_url%/}"

q='"'
xml='<?xml version="1.0" encoding="UTF-8"?>'

# A source tree of N components c00000... at 1.0.0.1 with one small artifact each, plus utility.
generate_check_tree() {
    local tree="$1" n="$2"
    rm -rf "$tree"
    mkdir -p "$tree/registry" "$tree/files"
    awk -v n="$n" 'BEGIN { for (i = 0; i < n; i++) printf "c%05d\n", i }' |
        (cd "$tree/files" && xargs -r mkdir)
    awk -v dir="$tree" -v n="$n" -v q="$q" -v xml="$xml" 'BEGIN {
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
            print " <AritifactDirectory ID=" q id q ">\n  <Artifact Revision=" q "2" q \
                " Location=" q id "/data.txt" q " Url=" q "!default" q \
                "/>\n </AritifactDirectory>" > list
            c = dir "/registry/" id ".component"
            print xml "\n<Component Type=" q "Data" q " ID=" q id q " Version=" q "1.0.0.1" q \
                " Name=" q "Component " i q " Status=" q "Normal" q ">\n <DirectoryRef ID=" q id q \
                "/>\n</Component>" > c
            close(c)
            f = dir "/files/" id "/data.txt"
            print "data of " id > f
            close(f)
        }
        print "</ArtifactList>" > list
        close(list)
    }'
}

# The installed registry of a check row: the same ids at 1.0.0.0, without files.
generate_installed() {
    local registry="$1" n="$2"
    mkdir -p "$registry"
    awk -v dir="$registry" -v n="$n" -v q="$q" -v xml="$xml" 'BEGIN {
        for (i = 0; i < n; i++) {
            id = sprintf("c%05d", i)
            c = dir "/" id ".1.0.0.0.component"
            print xml "\n<Component Type=" q "Data" q " ID=" q id q " Version=" q "1.0.0.0" q \
                " Name=" q "Component " i q " Status=" q "Normal" q ">\n</Component>" > c
            close(c)
        }
    }'
}

# A source tree of one component "bulk" at 1.0.0.1 with A artifacts of S random bytes.
generate_update_tree() {
    local tree="$1" a="$2" s="$3" i
    rm -rf "$tree"
    mkdir -p "$tree/registry" "$tree/files/bulk"
    {
        echo "$xml"
        echo "<ArtifactList>"
        echo " <AritifactDirectory ID=${q}utility${q}>"
        echo "  <Artifact Revision=${q}1${q} Location=${q}unrar${q} Url=${q}!default${q}/>"
        echo " </AritifactDirectory>"
        echo " <AritifactDirectory ID=${q}bulk${q}>"
        awk -v a="$a" -v q="$q" 'BEGIN { for (i = 0; i < a; i++) printf "  <Artifact Revision=" \
            q "1" q " Location=" q "bulk/a%06d.bin" q " Url=" q "!default" q "/>\n", i }'
        echo " </AritifactDirectory>"
        echo "</ArtifactList>"
    } > "$tree/registry/center.artifactlist"
    printf '%s\n<Component Type="Data" ID="utility" Version="1.0.0.0" Name="Utilities" Status="Normal">\n <DirectoryRef ID="utility"/>\n</Component>\n' \
        "$xml" > "$tree/registry/utility.component"
    printf '%s\n<Component Type="Data" ID="bulk" Version="1.0.0.1" Name="Bulk" Status="Normal">\n <DirectoryRef ID="bulk"/>\n</Component>\n' \
        "$xml" > "$tree/registry/bulk.component"
    # One random stream cut into the files (each file differs).
    head -c "$((a * s))" /dev/urandom |
        (cd "$tree/files/bulk" && split -a 6 -d -b "$s" - a && for f in a*; do mv "$f" "$f.bin"; done)
}

# An installation for build $2 of the center $3 (a URL) in $1, with the installed registry $4;
# with $5 = trusted, it trusts the example key (a signed center), else no key.
make_install() {
    local dir="$1" which="$2" url="$3" installed="$4" trust="${5:-}"
    rm -rf "$dir"
    mkdir -p "$dir/registry" "$dir/components/0" "$dir/work" "$dir/resources"
    cp "$which/bin/unrar" "$dir/components/0/unrar"
    cp -r "$which/examples/install/resources/." "$dir/resources/"
    # An unsigned center, as its peers see it: no trusted keys.
    rm -f "$dir"/resources/*/trusted.pub "$dir"/resources/*/trusted.center
    [ "$trust" != trusted ] || cp "$root/examples/keys/example-center.pub" \
        "$dir/resources/updateservice/trusted.pub"
    printf '%s\n<Component Type="Data" ID="utility" Version="1.0.0.0" Name="Utilities" Status="Normal">\n <Artifact Revision="1" Location="unrar" Directory="components/0" Url="!default" RootFlag="0" Flags="0"/>\n</Component>\n' \
        "$xml" > "$dir/registry/utility.1.0.0.0.component"
    [ -z "$installed" ] || cp -r "$installed/." "$dir/registry/"
    sed -e "s|^SimpleVersionUrl=.*|SimpleVersionUrl=$url/simpleversion.rar|" \
        -e "s|^RegistryUrl=.*|RegistryUrl=$url/registry.rar|" \
        -e "s|^PluginDirectory=.*|PluginDirectory=$which/plugins|" \
        -e "s|^Level=.*|Level=5|" \
        "$which/examples/install/zkhost.ini" > "$dir/zkhost.ini"
}

publish() {
    local tree="$1" name="$2" which="$3"
    shift 3
    [ -f "$work/www/$name/registry.rar" ] && return
    "$which/bin/zkpublish" --url "$base/$name" --file "unrar=$which/bin/unrar" "$@" "$tree" \
        "$work/www/$name" >/dev/null
}

# The center $1 as one made before digests existed: its registry without Size and SHA256.
remove_digests() {
    local center="$1" x="$1.registry"
    [ -f "$center/.plain" ] && return
    rm -rf "$x" && mkdir -p "$x"
    "$build/bin/unrar" x -o+ "$center/registry.rar" "$x/" >/dev/null
    sed -i -E 's/ (Size|SHA256)="[^"]*"//g' "$x"/registry/*
    "$build/bench/tools_bench_data" rar5dirs "$x" "$center/registry.rar"
    rm -rf "$x"
    touch "$center/.plain"
}

. "$root/bench/stats.sh"

# One timed run of the shell text $1 on the pinned processors: "wall cpu maxrss_kib" on stdout
# (wall seconds from start to reaping, the user and system seconds of it and of every child it
# waited for, the largest resident memory of one of them).
timed() {
    python3 -c '
import os, resource, subprocess, sys, time
start = time.perf_counter()
p = subprocess.Popen(["taskset", "-c", sys.argv[1], "sh", "-c", sys.argv[2]],
                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
_, status, usage = os.wait4(p.pid, 0)
wall = time.perf_counter() - start
if os.waitstatus_to_exitcode(status) != 0:
    sys.exit("run failed (exit %d): %s" % (os.waitstatus_to_exitcode(status), sys.argv[2]))
print("%.4f %.4f %d" % (wall, usage.ru_utime + usage.ru_stime, usage.ru_maxrss))
' "$cpus" "$1"
}

# row LABEL  PREPARE_A COMMAND_A  PREPARE_B COMMAND_B  [PREPARE_A2 COMMAND_A2]
row() {
    local label="$1" pa="$2" ca="$3" pb="$4" cb="$5" pa2="${6:-}" ca2="${7:-}"
    local names=(A B) preps=("$pa" "$pb") cmds=("$ca" "$cb") k i t
    if [ -n "$ca2" ]; then names+=(A2); preps+=("$pa2"); cmds+=("$ca2"); fi
    declare -A wall cpu mem
    echo "== $label (load average $(cut -d' ' -f1-3 /proc/loadavg), processors $cpus)"
    for ((i = -1; i < runs; i++)); do
        for k in "${!cmds[@]}"; do
            # Every command's output goes before each run, not only its own: the files another
            # run left (an update leaves 2 GiB of its 1 GiB row) would weigh on the next one.
            for j in "${!cmds[@]}"; do sh -c "${preps[$j]}"; done
            sync
            t=$(timed "${cmds[$k]}") || exit 1
            [ "$i" -lt 0 ] && continue
            wall[$k]+="${t%% *} "
            t="${t#* }"
            cpu[$k]+="${t%% *} "
            mem[$k]+="${t#* } "
        done
    done
    for k in "${!cmds[@]}"; do
        local w c m rw rc
        w=$(tr ' ' '\n' <<<"${wall[$k]}" | grep . | median)
        c=$(tr ' ' '\n' <<<"${cpu[$k]}" | grep . | median)
        m=$(tr ' ' '\n' <<<"${mem[$k]}" | grep . | sort -g | tail -1)
        rw=$(paste -d' ' <(tr ' ' '\n' <<<"${wall[$k]}" | grep .) <(tr ' ' '\n' <<<"${wall[1]}" | grep .) |
            awk '{ print $1 / ($2 > 0 ? $2 : 0.001) }' | median)
        rc=$(paste -d' ' <(tr ' ' '\n' <<<"${cpu[$k]}" | grep .) <(tr ' ' '\n' <<<"${cpu[1]}" | grep .) |
            awk '{ print $1 / ($2 > 0 ? $2 : 0.001) }' | median)
        printf '  %-3s wall %8.3f s  cpu %8.2f s  max rss %7d KiB  ratio to B: wall %.2f cpu %.2f\n' \
            "${names[$k]}" "$w" "$c" "$m" "$rw" "$rc"
    done
    echo "   (load average after: $(cut -d' ' -f1-3 /proc/loadavg))"
}

# The peer of an update center's check or update: curl of the archives and unrar x of each, into
# the fresh directory $1; the rest of the arguments are the URLs (relative to the center).
# (1800 s: zkhost before its timer fix ended a wait of more than 2147 s at once.) A check that
# finds the updates exits with 1.
zkhost_cmd() {
    local ok=""
    [ "$3" != check ] || ok='; [ $? -eq 1 ]'
    echo "$1/bin/zkhost --config $2/zkhost.ini --timeout 1800 $3$ok"
}

row_check() {
    local n="$1" name="check-$1"
    [ -f "$work/tree-$name/registry/center.artifactlist" ] || generate_check_tree "$work/tree-$name" "$n"
    [ -d "$work/installed-$name" ] || generate_installed "$work/installed-$name" "$n"
    publish "$work/tree-$name" "$name" "$build"
    make_install "$work/install-$name" "$build" "$base/$name" "$work/installed-$name"
    local fresh="$work/fresh-$name" u="$build/bin/unrar" files="$work/extracted-$name"
    # The extracted files in name order, as the check reads them: listed once beforehand.
    if [ ! -f "$files" ]; then
        rm -rf "$fresh" && mkdir -p "$fresh" && (cd "$fresh" &&
            curl -sSf -o 0.rar "$base/$name/simpleversion.rar" && "$u" x -o+ 0.rar . >/dev/null &&
            curl -sSf -o 1.rar "$base/$name/registry.rar" && "$u" x -o+ 1.rar . >/dev/null)
        { echo simpleversion; (cd "$fresh" && find registry -maxdepth 1 -type f | LC_ALL=C sort); } > "$files"
        rm -rf "$fresh"
    fi
    local peer="mkdir -p $fresh && cd $fresh && curl -sSf -o 0.rar $base/$name/simpleversion.rar && $u x -o+ 0.rar . && curl -sSf -o 1.rar $base/$name/registry.rar && $u x -o+ 1.rar . && xargs cat < $files > /dev/null"
    local a2=() 
    if [ -n "$before" ]; then
        make_install "$work/install-$name-before" "$before" "$base/$name" "$work/installed-$name"
        a2=("rm -rf $work/install-$name-before/work/* $work/install-$name-before/work/.registry-old-*" "$(zkhost_cmd "$before" "$work/install-$name-before" check)")
    fi
    row "zkhost check, $n components (A; A2 the second build) vs curl + unrar x into a fresh directory + cat of the extracted files (B)" \
        "rm -rf $work/install-$name/work/* $work/install-$name/work/.registry-old-*" "$(zkhost_cmd "$build" "$work/install-$name" check)" \
        "rm -rf $fresh" "$peer" "${a2[@]}"
}

row_update() {
    local a="$1" s="$2" name="update-$1x$2"
    [ -f "$work/tree-$name/registry/bulk.component" ] || generate_update_tree "$work/tree-$name" "$a" "$s"
    publish "$work/tree-$name" "$name" "$build"
    mkdir -p "$work/installed-$name"
    printf '%s\n<Component Type="Data" ID="bulk" Version="1.0.0.0" Name="Bulk" Status="Normal">\n</Component>\n' \
        "$xml" > "$work/installed-$name/bulk.1.0.0.0.component"
    make_install "$work/pristine-$name" "$build" "$base/$name" "$work/installed-$name"
    local fresh="$work/fresh-$name" u="$build/bin/unrar" urls="$work/urls-$name"
    (cd "$work/www/$name" && ls bulk) | awk -v b="$base/$name" '{ print "url = " b "/bulk/" $1 "\noutput = " $1 }' > "$urls"
    local peer="mkdir -p $fresh/out && cd $fresh && curl -sSf --parallel --parallel-max 3 -K $urls && for f in *.rar; do $u x -o+ \$f out/ || exit 1; done"
    local a2=()
    if [ -n "$before" ]; then
        make_install "$work/pristine-$name-before" "$before" "$base/$name" "$work/installed-$name"
        a2=("rm -rf $work/install-$name-before && cp -a $work/pristine-$name-before $work/install-$name-before" "$(zkhost_cmd "$before" "$work/install-$name-before" "update bulk")")
    fi
    row "zkhost update, $a artifacts of $s bytes (A; A2 the second build) vs curl --parallel --parallel-max 3 + unrar x of each (B)" \
        "rm -rf $work/install-$name && cp -a $work/pristine-$name $work/install-$name" "$(zkhost_cmd "$build" "$work/install-$name" "update bulk")" \
        "rm -rf $fresh" "$peer" "${a2[@]}"
}

row_status() {
    local n="$1" name="status-$1"
    [ -d "$work/installed-check-$n" ] || generate_installed "$work/installed-check-$n" "$n"
    make_install "$work/install-$name" "$build" "$base/none" "$work/installed-check-$n"
    make_install "$work/install-status-1" "$build" "$base/none" ""
    local a2=()
    if [ -n "$before" ]; then
        make_install "$work/install-$name-before" "$before" "$base/none" "$work/installed-check-$n"
        a2=("true" "$(zkhost_cmd "$before" "$work/install-$name-before" status)")
    fi
    row "zkhost status, $n installed (A; A2 the second build) vs one installed (B)" \
        "true" "$(zkhost_cmd "$build" "$work/install-$name" status)" \
        "true" "$(zkhost_cmd "$build" "$work/install-status-1" status)" "${a2[@]}"
}

row_registry() {
    local n="$1" name="check-$1"
    [ -f "$work/tree-$name/registry/center.artifactlist" ] || generate_check_tree "$work/tree-$name" "$n"
    publish "$work/tree-$name" "$name" "$build"
    local dir="$work/registry-$n/registry"
    if [ ! -d "$dir" ]; then
        mkdir -p "$work/registry-$n" && (cd "$work/registry-$n" &&
            curl -sSf -o r.rar "$base/$name/registry.rar" && "$build/bin/unrar" x -o+ r.rar . >/dev/null)
    fi
    [ -f "$dir/center.artifactlist" ] || { echo "no registry extracted in $dir" >&2; exit 1; }
    (cd "$dir" && find . -maxdepth 1 -type f | LC_ALL=C sort) > "$work/files-$n"
    local a2=()
    [ -z "$before" ] || a2=("true" "$before/bench/metadata_bench --load $dir")
    row "registry load, $n components (A; A2 the second build) vs cat of its files (B)" \
        "true" "$build/bench/metadata_bench --load $dir" \
        "true" "cd $dir && xargs cat < $work/files-$n > /dev/null" "${a2[@]}"
}

row_publish() {
    local n="$1" name="check-$1"
    [ -f "$work/tree-$name/registry/center.artifactlist" ] || generate_check_tree "$work/tree-$name" "$n"
    publish "$work/tree-$name" "$name" "$build"
    local out="$work/publish-out-$n" args="--url $base/$name --file unrar=$build/bin/unrar"
    local a2=()
    [ -z "$before" ] || a2=("rm -rf $out" "$before/bin/zkpublish $args $work/tree-$name $out")
    row "zkpublish, $n components (A; A2 the second build) vs cp -r of the center (B)" \
        "rm -rf $out" "$build/bin/zkpublish $args $work/tree-$name $out" \
        "rm -rf $out" "cp -r $work/www/$name $out" "${a2[@]}"
    rm -rf "$out"
}

# The same check (N components) or update (A artifacts of S bytes) against a signed center for
# an installation that trusts its key (A) and against the same center unsigned, without digests,
# for one that trusts none (B).
row_signed() {
    local kind="$1" name label tree installed what
    if [ "$kind" = check ]; then
        name="check-$2"; label="$2 components"; what=check
        [ -f "$work/tree-$name/registry/center.artifactlist" ] || generate_check_tree "$work/tree-$name" "$2"
        [ -d "$work/installed-$name" ] || generate_installed "$work/installed-$name" "$2"
        installed="$work/installed-$name"
    else
        name="update-$2x$3"; label="$2 artifacts of $3 bytes"; what="update bulk"
        [ -f "$work/tree-$name/registry/bulk.component" ] || generate_update_tree "$work/tree-$name" "$2" "$3"
        mkdir -p "$work/installed-$name"
        printf '%s\n<Component Type="Data" ID="bulk" Version="1.0.0.0" Name="Bulk" Status="Normal">\n</Component>\n' \
            "$xml" > "$work/installed-$name/bulk.1.0.0.0.component"
        installed="$work/installed-$name"
    fi
    tree="$work/tree-$name"
    publish "$tree" "signed-$name" "$build" --sign "$root/examples/keys/example-center.key"
    publish "$tree" "plain-$name" "$build"
    remove_digests "$work/www/plain-$name"
    local s="$work/signed-install-$name" p="$work/plain-install-$name"
    make_install "$s.pristine" "$build" "$base/signed-$name" "$installed" trusted
    make_install "$p.pristine" "$build" "$base/plain-$name" "$installed"
    row "zkhost $what, $label: signed and hashed, trusted key (A) vs unsigned without digests, no key (B)" \
        "rm -rf $s && cp -a $s.pristine $s" "$(zkhost_cmd "$build" "$s" "$what")" \
        "rm -rf $p && cp -a $p.pristine $p" "$(zkhost_cmd "$build" "$p" "$what")"
}

echo "$(nproc) processors, $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ //'); $runs pairs per row after a warm-up"
[ $# -gt 0 ] || set -- check 10000 update 100 1048576 status 10000 registry 100000
while [ $# -gt 0 ]; do
    case "$1" in
        check) row_check "$2"; shift 2 ;;
        update) row_update "$2" "$3"; shift 3 ;;
        status) row_status "$2"; shift 2 ;;
        registry) row_registry "$2"; shift 2 ;;
        publish) row_publish "$2"; shift 2 ;;
        signed)
            case "${2:-}" in
                check) row_signed check "$3"; shift 3 ;;
                update) row_signed update "$3" "$4"; shift 4 ;;
                *) echo "unknown row: signed $2 (signed check N, signed update A S)" >&2; exit 64 ;;
            esac ;;
        *) echo "unknown row: $1 (check N, update A S, status N, registry N, publish N, signed check N, signed update A S)" >&2; exit 64 ;;
    esac
done
