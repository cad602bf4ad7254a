#!/usr/bin/env bash
# The analyses of a full device's profile report (1472 tiles x 2000 steps, about 420 MB) as
# whole processes against their targets, each beside its baseline in the same interleaved
# rounds (bench/report_targets.py): stats and compare against sqlite3's GROUP BY over the
# report's SQLite export, the trace and SQLite exports against what writing them costs with the
# report already in memory (qor_package_bench_export), profile's peak memory against the report
# file, stats of a report of 10^7 empty samples; then Python's columns() of the mapped report
# against pandas.read_sql of the same columns (bench/python_columns.py, which needs the Python
# module of the release build: bash scripts/check.sh builds it).
#
#   bash scripts/bench_reports.sh                          # 5 rounds
#   QOR_BENCH_REPETITIONS=3 bash scripts/bench_reports.sh
#
# The package, the run outputs, the reports and the database (about 1.7 GB) stay in
# build/bench/tool/ for the next run.
set -euo pipefail
cd "$(dirname "$0")/.."

repetitions=${QOR_BENCH_REPETITIONS:-5}

source scripts/bench-common.sh
build_bench qor-package qor_package_bench_workload qor_package_bench_export
tool=build/bench/bin/qor-package
workload=build/bench/bench/qor_package_bench_workload

results=build/bench/tool
mkdir -p "$results"
package=$results/many_steps.qpkg
[[ -f "$package" ]] || "$workload" many_steps "$package"
for output in many_steps_output many_steps_parallel_output; do
    [[ -f "$results/$output.bin" ]] || "$workload" "$output" "$results/$output.bin"
done
# The reports are those scripts/bench_tool.sh makes, under the same names.
report=$results/full_device.qprof
other=$results/full_device_parallel.qprof
[[ -f "$report" ]] || "$tool" profile "$package" "$results/many_steps_output.bin" --clock-hz 1330000000 -o "$report"
[[ -f "$other" ]] || "$tool" profile "$package" "$results/many_steps_parallel_output.bin" --clock-hz 1330000000 -o "$other"
database=$results/full_device.db
[[ -f "$database" ]] || "$tool" report --sqlite "$database" "$report"
empty=$results/empty_samples.qprof
[[ -f "$empty" ]] || "$workload" empty_samples_report "$empty"
# Every input is read afresh from the disk once, so each run starts from the same page cache
# state: how the kernel holds a file's pages (in large folios when it reads them ahead, in
# single pages after they have been evicted and faulted back one by one) changes what mapping
# them costs more than tenfold, and what stats costs by 1.7x (docs/performance.md).
inputs=("$package" "$results"/*.bin "$report" "$other" "$database" "$empty")
/usr/bin/python3 -c '
import os, sys
for path in sys.argv[1:]:
    fd = os.open(path, os.O_RDONLY)
    os.fsync(fd)
    os.posix_fadvise(fd, 0, 0, os.POSIX_FADV_DONTNEED)
    os.close(fd)
' "${inputs[@]}"
cat "${inputs[@]}" >/dev/null

echo "$(date -u '+%Y-%m-%d %H:%M UTC'), $(nproc) CPUs, Linux $(uname -r), load average $(cut -d ' ' -f 1-3 /proc/loadavg)," \
     "tool $tool"
echo
/usr/bin/python3 bench/report_targets.py "$repetitions" "$tool" build/bench/bench/qor_package_bench_export \
    "$report" "$other" "$database" "$empty" "$package" "$results/many_steps_output.bin"
echo
if [[ -d build/release/python ]]; then
    /usr/bin/python3 bench/python_columns.py "$report" "$database" --rounds "$repetitions" --build build/release
else
    echo "python columns: skipped (no build/release/python: run bash scripts/check.sh first)"
fi
echo "load average at the end: $(cut -d ' ' -f 1-3 /proc/loadavg)"
