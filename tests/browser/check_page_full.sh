#!/usr/bin/env bash
# The browser check of the HTML report page at full scale, run by hand (CI runs check_page.sh
# on the demo): a simulated bulk-synchronous run of a full device with one straggler, its page,
# the tool's JSON documents and SQLite export for the same report, and check_page.mjs on them
# (everything check_page.sh checks, stepAt at 1000 random points after a zoom to the worst
# epoch). Prints the CPU time of `report --html` against `stats` (one run each; the recorded
# figures in docs/performance.md are medians of bench/tool_runs.py), the page's size, the time
# until it was ready and how long the zoom to one epoch took to draw. Screenshots land in
# WORK_DIR (docs/report-page-full.png keeps a copy of the first screen).
#
#   bash tests/browser/check_page_full.sh QOR_PACKAGE_BINARY WORK_DIR [PACKAGE]
#
# PACKAGE is a package with a profile plan on every tile; without it, the benchmarks' full
# device (1472 tiles x 2000 steps) is written with build/bench's qor_package_bench_workload
# (cmake --preset bench && cmake --build --preset bench --target qor_package_bench_workload).
# QOR_PACKAGE_SLOW (default 700:3:2) slows a tile, as `simulate --slow` does. WORK_DIR takes about
# 1 GB.
set -euo pipefail
tool=$(realpath "$1")
work=$2
package=${3:-}
here=$(cd "$(dirname "$0")" && pwd)
slow=${QOR_PACKAGE_SLOW:-700:3:2}

mkdir -p "$work"
cd "$work"
if [[ -z "$package" ]]; then
    package=$work/full_device.qpkg
    if [[ ! -f "$package" ]]; then
        "$here/../../build/bench/bench/qor_package_bench_workload" many_steps "$package"
    fi
fi
"$tool" simulate "$package" --slow "$slow" -o run.bin
"$tool" profile "$package" run.bin --clock-hz 1330000000 -o full.qprof
rm -f run.bin
"$tool" stats --json full.qprof > stats.json
"$tool" stats --json --by kernel full.qprof > stats_by_kernel.json
"$tool" stats --json --by kind full.qprof > stats_by_kind.json
"$tool" balance --json full.qprof > balance.json
rm -f full.db
"$tool" report --sqlite full.db full.qprof
cat full.qprof > /dev/null
cpu() { /usr/bin/time -f '%U %S' "$@" 2>&1 >/dev/null | tail -1 | awk '{printf "%.3f", $1 + $2}'; }
stats_cpu=$(cpu "$tool" stats full.qprof)
page_cpu=$(cpu "$tool" report --html full.html full.qprof)
echo "report --html CPU ${page_cpu} s, stats ${stats_cpu} s: $(awk "BEGIN {printf \"%.2f\", $page_cpu / $stats_cpu}")x (load average $(cut -d ' ' -f 1-3 /proc/loadavg))"
echo "the page holds $(stat -c %s full.html) bytes"
QOR_PACKAGE_BROWSER_STEP_SECONDS=${QOR_PACKAGE_BROWSER_STEP_SECONDS:-120} exec node "$here/check_page.mjs" \
    --screenshot "$work/report-page-full.png" --screenshot-top "$work/report-page-full-top.png" \
    --sqlite full.db --points 1000 full.html \
    stats=stats.json stats_by_kernel=stats_by_kernel.json stats_by_kind=stats_by_kind.json balance=balance.json
