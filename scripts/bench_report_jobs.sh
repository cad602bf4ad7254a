#!/usr/bin/env bash
# The report commands on every core against the same commands with --jobs 1, as whole processes
# in interleaved rounds, on the full device's report of scripts/bench_reports.sh (1472 tiles x
# 2000 steps of many_steps, simulated bulk-synchronously): the trace (.json and .json.gz, the
# latter also against `gzip -1` of the uncompressed trace), `report --json`, the text summary
# (also per byte against `report --json`), `profile`, and `--sqlite` against another build's.
# Wall time, CPU time (user + system) and peak memory of each; every output of --jobs 1 is
# compared with the one of all cores (a gzip trace once decompressed).
#
#   bash scripts/bench_report_jobs.sh                                 # 3 rounds
#   QOR_BENCH_REPETITIONS=5 bash scripts/bench_report_jobs.sh
#   QOR_BENCH_TOOL=build/release/bin/qor-package QOR_BENCH_PACKAGE=many_steps.qpkg \
#     QOR_BENCH_RUN_OUTPUT=run.bin QOR_BENCH_REPORT=run.qprof QOR_BENCH_BASELINE=old/qor-package \
#     bash scripts/bench_report_jobs.sh
#
# The outputs (about 6 GB at once) go to build/bench/report_jobs/ and are removed at the end.
set -euo pipefail
cd "$(dirname "$0")/.."

repetitions=${QOR_BENCH_REPETITIONS:-3}
clock_hz=1330000000
if [[ -n "${QOR_BENCH_TOOL:-}" && -n "${QOR_BENCH_REPORT:-}" && -n "${QOR_BENCH_PACKAGE:-}" &&
      -n "${QOR_BENCH_RUN_OUTPUT:-}" ]]; then
    tool=$QOR_BENCH_TOOL
    report=$QOR_BENCH_REPORT
    package=$QOR_BENCH_PACKAGE
    run_output=$QOR_BENCH_RUN_OUTPUT
else
    source scripts/bench-common.sh
    build_bench qor-package qor_package_bench_workload
    tool=build/bench/bin/qor-package
    workload=build/bench/bench/qor_package_bench_workload
    results=build/bench/tool  # the inputs of scripts/bench_reports.sh, under the same names
    mkdir -p "$results"
    package=$results/many_steps.qpkg
    run_output=$results/many_steps_output.bin
    report=$results/full_device.qprof
    [[ -f "$package" ]] || "$workload" many_steps "$package"
    [[ -f "$run_output" ]] || "$workload" many_steps_output "$run_output"
    [[ -f "$report" ]] || "$tool" profile "$package" "$run_output" --clock-hz "$clock_hz" -o "$report"
fi
baseline=${QOR_BENCH_BASELINE:-$tool}
out=build/bench/report_jobs
mkdir -p "$out"
trap 'rm -f "$out"/one.* "$out"/all.* "$out"/gzip.json.gz "$out"/baseline.db' EXIT

echo "$(date -u '+%Y-%m-%d %H:%M UTC'), $(nproc) CPUs, Linux $(uname -r), load average $(cut -d ' ' -f 1-3 /proc/loadavg)"
echo "tool $tool, baseline $baseline, report $report ($(stat -c %s "$report") bytes)"
echo "columns: round, step, seconds, CPU seconds (user + system), peak MiB"
cat "$report" "$package" "$run_output" >/dev/null  # the inputs in the page cache, as a user has them
# One measured process, its standard output into $1: "seconds cpu_seconds peak_MiB".
measure() {
    local into=$1
    shift
    /usr/bin/time -f '%e %U %S %M' -o "$out/time" "$@" >"$into" 2>"$out/stderr" || { cat "$out/stderr" >&2; exit 1; }
    awk '{ printf "%.2f %.2f %.1f\n", $1, $2 + $3, $4 / 1024 }' "$out/time"
}
rows=$out/rows.tsv
: >"$rows"
step() {
    local name=$1 into=$2
    shift 2
    read -r wall cpu peak < <(measure "$into" "$@")
    printf '%s\t%s\t%s\t%s\t%s\n' "$round" "$name" "$wall" "$cpu" "$peak" | tee -a "$rows"
}
for ((round = 1; round <= repetitions; round++)); do
    for jobs in one all; do
        option=()
        [[ $jobs == one ]] && option=(--jobs 1)
        step "trace json $jobs" /dev/null "$tool" report "$report" --chrome-trace "$out/$jobs.json" "${option[@]}"
        step "trace gz $jobs" /dev/null "$tool" report "$report" --chrome-trace "$out/$jobs.json.gz" "${option[@]}"
        step "json $jobs" "$out/$jobs.report.json" "$tool" report "$report" --json "${option[@]}"
        step "text $jobs" "$out/$jobs.txt" "$tool" report "$report" "${option[@]}"
        step "profile $jobs" /dev/null "$tool" profile "$package" "$run_output" --clock-hz "$clock_hz" \
            -o "$out/$jobs.qprof" "${option[@]}"
    done
    step "gzip -1" "$out/gzip.json.gz" gzip -1 -c "$out/one.json"
    rm -f "$out/all.db" "$out/baseline.db"
    step "sqlite" /dev/null "$tool" report "$report" --sqlite "$out/all.db"
    step "sqlite baseline" /dev/null "$baseline" report "$report" --sqlite "$out/baseline.db"
done
for file in json report.json txt qprof; do cmp "$out/one.$file" "$out/all.$file"; done
gzip -dc "$out/all.json.gz" | cmp - "$out/one.json"
gzip -dc "$out/one.json.gz" | cmp - "$out/one.json"
echo "outputs of --jobs 1 and of all cores: the same bytes"
/usr/bin/python3 - "$rows" "$(stat -c %s "$out/one.report.json")" "$(stat -c %s "$out/one.txt")" \
    "$(stat -c %s "$out/one.qprof")" <<'PY'
import statistics, sys
rows = [line.rstrip('\n').split('\t') for line in open(sys.argv[1])]
json_bytes, text_bytes, report_bytes = (int(a) for a in sys.argv[2:5])
def median(step, column=2):
    return statistics.median(float(r[column]) for r in rows if r[1] == step)
print('medians of %d rounds, wall time (CPU time)' % len({r[0] for r in rows}))
for name in ('trace json', 'trace gz', 'json', 'text', 'profile'):
    print('  %-10s all cores / --jobs 1: %.2f (%.2f / %.2f s; CPU %.2f / %.2f s)' % (
        name, median(name + ' all') / median(name + ' one'), median(name + ' all'), median(name + ' one'),
        median(name + ' all', 3), median(name + ' one', 3)))
print('  trace gz all cores / gzip -1: %.2f (%.2f / %.2f s)' % (
    median('trace gz all') / median('gzip -1'), median('trace gz all'), median('gzip -1')))
print('  text per byte / json per byte, --jobs 1: %.2f' % (
    (median('text one') / text_bytes) / (median('json one') / json_bytes)))
print('  profile peak / report file: %.2f (%.1f MiB, all cores %.1f MiB)' % (
    median('profile one', 4) * 2**20 / report_bytes, median('profile one', 4), median('profile all', 4)))
print('  sqlite / baseline: %.2f (%.2f / %.2f s; CPU %.2f / %.2f s)' % (
    median('sqlite') / median('sqlite baseline'), median('sqlite'), median('sqlite baseline'),
    median('sqlite', 3), median('sqlite baseline', 3)))
PY
echo "load average at the end: $(cut -d ' ' -f 1-3 /proc/loadavg)"
