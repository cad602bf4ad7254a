#!/usr/bin/env bash
# The Perfetto trace of a full device against the JSON trace of the same report, as whole
# processes in interleaved rounds: the bytes of each file, the wall time, CPU time (user +
# system) and peak memory of writing each on one thread (--jobs 1) and on every core, and the
# time and peak memory of Perfetto's trace processor loading each (trace_processor_shell running one query, found through QOR_PACKAGE_TRACE_PROCESSOR or at
# /opt/perfetto/bin/trace_processor_shell). The report is the full device's of
# scripts/bench_reports.sh (1472 tiles x 2000 steps of many_steps, simulated bulk-synchronously).
#
#   bash scripts/bench_perfetto.sh                                  # 3 rounds
#   QOR_BENCH_REPETITIONS=2 bash scripts/bench_perfetto.sh
#   QOR_BENCH_TOOL=build/release/bin/qor-package QOR_BENCH_REPORT=run.qprof bash scripts/bench_perfetto.sh
#
# The traces (about 0.9 GB) go to build/bench/perfetto/ and are removed at the end.
set -euo pipefail
cd "$(dirname "$0")/.."

repetitions=${QOR_BENCH_REPETITIONS:-3}
trace_processor=${QOR_PACKAGE_TRACE_PROCESSOR:-/opt/perfetto/bin/trace_processor_shell}
[[ -x "$trace_processor" ]] || {
    echo "no trace processor at $trace_processor: build it with shared/tools/perfetto/build-trace-processor.sh" >&2
    exit 1
}
if [[ -n "${QOR_BENCH_TOOL:-}" && -n "${QOR_BENCH_REPORT:-}" ]]; then
    tool=$QOR_BENCH_TOOL
    report=$QOR_BENCH_REPORT
else
    jobs=$(nproc)
    ((jobs > 2)) && jobs=2
    bash scripts/setup.sh
    cmake --preset bench >/dev/null
    cmake --build --preset bench -j "$jobs" --target qor-package qor_package_bench_workload
    tool=build/bench/bin/qor-package
    results=build/bench/tool
    mkdir -p "$results"
    package=$results/many_steps.qpkg
    report=$results/full_device.qprof
    [[ -f "$package" ]] || build/bench/bench/qor_package_bench_workload many_steps "$package"
    [[ -f "$results/many_steps_output.bin" ]] ||
        build/bench/bench/qor_package_bench_workload many_steps_output "$results/many_steps_output.bin"
    [[ -f "$report" ]] ||
        "$tool" profile "$package" "$results/many_steps_output.bin" --clock-hz 1330000000 -o "$report"
fi
out=build/bench/perfetto
mkdir -p "$out"
trap 'rm -f "$out"/trace.json "$out"/trace.pftrace' EXIT
echo 'SELECT COUNT(*) FROM slice;' >"$out/count.sql"

echo "$(date -u '+%Y-%m-%d %H:%M UTC'), $(nproc) CPUs, Linux $(uname -r), load average $(cut -d ' ' -f 1-3 /proc/loadavg)"
echo "tool $tool, report $report ($(stat -c %s "$report") bytes), trace processor $trace_processor"
echo "columns: round, step, seconds, CPU seconds (user + system), peak MiB, bytes written"
# One measured process: "seconds cpu_seconds peak_MiB".
measure() {
    /usr/bin/time -f '%e %U %S %M' -o "$out/time" "$@" >/dev/null 2>"$out/stderr" || { cat "$out/stderr" >&2; exit 1; }
    awk '{ printf "%.2f %.2f %.1f\n", $1, $2 + $3, $4 / 1024 }' "$out/time"
}
rows=$out/rows.tsv
: >"$rows"
jobs_all=$(nproc)
for ((round = 1; round <= repetitions; round++)); do
    for format in json pftrace; do
        option=--chrome-trace
        [[ $format == pftrace ]] && option=--perfetto
        for jobs in 1 "$jobs_all"; do
            read -r wall cpu peak < <(measure "$tool" report "$option" "$out/trace.$format" --jobs "$jobs" "$report")
            printf '%s\twrite %s jobs %s\t%s\t%s\t%s\t%s\n' "$round" "$format" "$jobs" "$wall" "$cpu" "$peak" \
                "$(stat -c %s "$out/trace.$format")" | tee -a "$rows"
        done
    done
    for format in json pftrace; do
        read -r wall cpu peak < <(measure "$trace_processor" -q "$out/count.sql" "$out/trace.$format")
        printf '%s\tload %s\t%s\t%s\t%s\t\n' "$round" "$format" "$wall" "$cpu" "$peak" | tee -a "$rows"
    done
done
# The medians of the rounds, and the Perfetto trace's figures as ratios to the JSON trace's.
/usr/bin/python3 - "$rows" "$jobs_all" <<'PY'
import statistics, sys
rows = [line.rstrip('\n').split('\t') for line in open(sys.argv[1])]
every = sys.argv[2]
def median(step, column):
    return statistics.median(float(r[column]) for r in rows if r[1] == step)
def ratio(label, a, b, column, unit):
    print('  %-28s %.2f  (%.2f / %.2f %s)' % (label, median(a, column) / median(b, column),
                                             median(a, column), median(b, column), unit))
print('median of %d rounds: pftrace / json' % len({r[0] for r in rows}))
print('  bytes                        %.3f  (%d / %d)' % (median('write pftrace jobs 1', 5) / median('write json jobs 1', 5),
                                                      median('write pftrace jobs 1', 5), median('write json jobs 1', 5)))
for jobs in ('1', every):
    a, b = 'write pftrace jobs ' + jobs, 'write json jobs ' + jobs
    ratio('write CPU, --jobs %s' % jobs, a, b, 3, 's')
    ratio('write wall, --jobs %s' % jobs, a, b, 2, 's')
    ratio('write peak, --jobs %s' % jobs, a, b, 4, 'MiB')
ratio('write CPU, pftrace %s / json 1' % every, 'write pftrace jobs ' + every, 'write json jobs 1', 3, 's')
ratio('load time', 'load pftrace', 'load json', 2, 's')
ratio('load peak memory', 'load pftrace', 'load json', 4, 'MiB')
PY
echo "load average at the end: $(cut -d ' ' -f 1-3 /proc/loadavg)"
