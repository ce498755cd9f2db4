# What the benchmark scripts share, sourced by them: the median of numbers on standard input, a
# ratio, a median with its range, the seconds of one run, and the removal of a run's output.
median() { sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.4f\n", a / b }'; }
spread() {
    local m lo hi
    m=$(printf '%s\n' "$@" | median)
    lo=$(printf '%s\n' "$@" | sort -g | head -1)
    hi=$(printf '%s\n' "$@" | sort -g | tail -1)
    printf '%.2f (%.2f to %.2f)' "$m" "$lo" "$hi"
}

# Seconds of one run of "$@" (a shell function or command; what it prints is dropped).
timed() {
    local start end
    start=$EPOCHREALTIME
    "$@" >/dev/null
    end=$EPOCHREALTIME
    echo "$start $end" | awk '{ printf "%.6f\n", $2 - $1 }'
}
# Removes what the previous run wrote ($work/out, $work/out.tar) and syncs the disk (not timed).
clean() {
    rm -rf "$work/out" "$work/out.tar"
    sync
}
