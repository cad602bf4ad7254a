#!/usr/bin/env bash
# Builds the `bench` preset and runs the performance suite: every operation beside its
# baseline, the two in a process of their own; then the peak memory of reading and writing the
# full-device package and of exporting a trace, one process per operation. Prints the table of
# ratios with their targets.
#
#   bash scripts/bench.sh                 # 5 repetitions, medians
#   QOR_BENCH_REPETITIONS=9 bash scripts/bench.sh
#   QOR_BENCH_FILTER='^w2/' bash scripts/bench.sh   # one workload only, no memory runs
#   QOR_BENCH_FILTER='^w4/' QOR_BENCH_PEAK='trace_json trace_json_gz' bash scripts/bench.sh
#                                                   # the trace export alone, with its memory runs
#
# Raw results stay in build/bench/results/ (Google Benchmark JSON and the peak lines).
# The full-device workload holds about 3 GiB while it runs, and up to 5 GiB at its peak.
set -euo pipefail
cd "$(dirname "$0")/.."

repetitions=${QOR_BENCH_REPETITIONS:-5}
filter=${QOR_BENCH_FILTER:-}
peak_operations=${QOR_BENCH_PEAK:-}

source scripts/bench-common.sh
build_bench

bin=build/bench/bench
results=build/bench/results
mkdir -p "$results"
rm -f "$results"/*.json "$results"/peak.txt

# The repetitions of the benchmarks in one process run in random order, interleaved, so that
# the cost of a fresh page, which drifts by a fifth within a minute on these machines, weighs
# on an operation and its baseline alike. Every iteration starts from a trimmed heap (see the
# suite), so what one benchmark leaves in malloc's free lists does not lower the next one's
# fresh memory.
run() {
    local name=$1 pattern=$2
    echo "== $name" >&2
    "$bin/qor_package_bench" \
        --benchmark_filter="$pattern" \
        --benchmark_repetitions="$repetitions" \
        --benchmark_enable_random_interleaving=true \
        --benchmark_report_aggregates_only=true \
        --benchmark_out="$results/$name.json" --benchmark_out_format=json >&2
}

if [[ -n "$filter" ]]; then
    run selected "$filter"
else
    # One process per figure, holding only its workload and measuring only its operation and
    # its baseline: in a process that had run other benchmarks before, the same operation paid
    # up to a third more per fresh page than its baseline had, depending on the order.
    while read -r operation baseline; do
        run "${operation//\//_}.${baseline//\//_}" "^(${operation}|${baseline})\$"
    done < <("$bin/qor_package_bench_table" --pairs)
    peak_operations="read_aligned read_unaligned read_stream view_file write write_file trace_json trace_json_gz"
fi
for operation in $peak_operations; do
    "$bin/qor_package_bench_peak" "$operation" | tee -a "$results/peak.txt" >&2
done

echo
cpu=$(sed -n 's/^model name[[:space:]]*: //p' /proc/cpuinfo | head -n 1)
memory=$(awk '/^MemTotal/ {printf "%.0f GiB", $2 / 1048576}' /proc/meminfo)
echo "$(date -u '+%Y-%m-%d %H:%M UTC'), $(nproc) x ${cpu:-unknown CPU}, $memory, Linux $(uname -r)," \
     "load average $(cut -d ' ' -f 1-3 /proc/loadavg), $repetitions repetitions"
echo
peak_args=()
[[ -f "$results/peak.txt" ]] && peak_args=(--peak "$results/peak.txt")
"$bin/qor_package_bench_table" "${peak_args[@]}" "$results"/*.json
