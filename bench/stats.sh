# Statistics of the benchmark scripts, sourced by them: the median of numbers on standard input,
# a ratio, and a median with its range.
median() { sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.4f\n", a / b }'; }
spread() {
    local m lo hi
    m=$(printf '%s\n' "$@" | median)
    lo=$(printf '%s\n' "$@" | sort -g | head -1)
    hi=$(printf '%s\n' "$@" | sort -g | tail -1)
    printf '%.2f (%.2f to %.2f)' "$m" "$lo" "$hi"
}
