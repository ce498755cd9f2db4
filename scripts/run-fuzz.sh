#!/usr/bin/env bash
# Runs each fuzz target (or those named) for a bounded time with libFuzzer, from its committed
# corpus and dictionary. The zkfuzz of the asan build is used (clang, ASan + UBSan, libFuzzer);
# it is built when missing. New inputs go to a scratch corpus, never into fuzz/corpus/.
#   ZK_FUZZ_SECONDS=N   seconds per target (default 30); scripts/run-fuzz.sh --long runs 600
#   ZK_FUZZ_JOBS=N      targets run at once (default: ZK_JOBS, else one per processor); each
#                       target is one libFuzzer process
#   ZK_FUZZ_WORK=DIR    where the grown corpora, the logs and any crashing input are kept
#                       (default: build-asan/fuzz-work, which git ignores; the grown corpora
#                       carry over to the next run)
# A crash, a leak or a failed property stops the run with the input that caused it saved in
# ZK_FUZZ_WORK/<target>/ and the exit code 1; add that input to fuzz/corpus/<target>/ with a
# name saying what it found, and a case to the suite.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
seconds="${ZK_FUZZ_SECONDS:-30}"
if [ "${1:-}" = "--long" ]; then
    seconds="${ZK_FUZZ_SECONDS:-600}"
    shift
fi
build="$root/build-asan"
if [ ! -x "$build/fuzz/zkfuzz" ]; then
    "$root/scripts/install-deps.sh"
    (cd "$root" && cmake --preset asan >/dev/null && cmake --build --preset asan -j "${ZK_JOBS:-$(nproc)}" --target zkfuzz)
fi
fuzzer="$build/fuzz/zkfuzz"
work="${ZK_FUZZ_WORK:-$build/fuzz-work}"
targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
    mapfile -t targets < <(cd "$root/fuzz/corpus" && ls)
fi
export LSAN_OPTIONS="suppressions=$root/testing/sanitizers/lsan.supp:print_suppressions=0"
export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1}"
# One target: its summary goes to $work/<target>/summary, its outcome to .../failed.
fuzz_one() {
    local target="$1"
    local dict="$root/fuzz/dict/$target.dict"
    case "$target" in version_list | artifact_list | component_file) dict="$root/fuzz/dict/xml.dict" ;; esac
    local options=(-target="$target" -max_total_time="$seconds" -timeout=25 -rss_limit_mb=2048
                   -artifact_prefix="$work/$target/" -print_final_stats=1)
    [ -f "$dict" ] && options+=(-dict="$dict")
    mkdir -p "$work/$target/corpus"
    rm -f "$work/$target/failed"
    if ! "$fuzzer" "${options[@]}" "$work/$target/corpus" "$root/fuzz/corpus/$target" \
            >"$work/$target/log" 2>&1; then
        touch "$work/$target/failed"
        { echo "FAILED: $target (log and input in $work/$target/)"
          grep -E "ERROR|property failed|runtime error|SUMMARY" "$work/$target/log" | head -5 || true
        } >"$work/$target/summary"
        return
    fi
    grep -E "stat::number_of_executed_units|cov:.*DONE" "$work/$target/log" | tail -2 \
        >"$work/$target/summary" || true
}
parallel="${ZK_FUZZ_JOBS:-${ZK_JOBS:-$(nproc)}}"
echo "${#targets[@]} targets, $seconds s each, $parallel at once"
running=0
for target in "${targets[@]}"; do
    if [ "$running" -ge "$parallel" ]; then
        wait -n
        running=$((running - 1))
    fi
    fuzz_one "$target" &
    running=$((running + 1))
done
wait
status=0
for target in "${targets[@]}"; do
    echo "== $target"
    cat "$work/$target/summary" 2>/dev/null || true
    [ -e "$work/$target/failed" ] && status=1
done
echo "fuzz work directory: $work"
exit $status
