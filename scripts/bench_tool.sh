#!/usr/bin/env bash
# The qor-package tool as whole processes: the package commands on three full-device packages
# (scripts/bench_packages.sh: validate, info, size, image, diff, dump and build against their
# floors), then, on the full device's profile reports (1472 tiles x 2000 steps, from the
# many_steps workload: the tiles one after another, then side by side), `balance` and
# `report --html` against `stats`, and the size of the page.
#
#   bash scripts/bench_tool.sh                            # 5 rounds
#   QOR_BENCH_REPETITIONS=9 bash scripts/bench_tool.sh
#   QOR_TOOL=/path/to/qor-package bash scripts/bench_tool.sh   # another build of the tool
#   QOR_BENCH_ONLY_REPORT=1 bash scripts/bench_tool.sh    # only the profile report's commands
#
# The packages, their copies and dumps and the reports (about 15 GB) stay in build/bench/tool/
# (QOR_BENCH_DATA) for the next run.
set -euo pipefail
cd "$(dirname "$0")/.."

repetitions=${QOR_BENCH_REPETITIONS:-5}

source scripts/bench-common.sh
build_bench qor-package qor_package_bench_workload
tool=${QOR_TOOL:-build/bench/bin/qor-package}

results=build/bench/tool
mkdir -p "$results"

# stats, balance and report --html on a full device's profile report: REPORT_NAME OUTPUT_WORKLOAD,
# the run's output being many_steps_output (a simulated bulk-synchronous run) or
# many_steps_parallel_output (the same with tile 700 slowed twofold in every epoch).
report_commands() {
    local report=$results/$1.qprof
    if [[ ! -f "$report" ]]; then
        build/bench/bench/qor_package_bench_workload many_steps "$results/many_steps.qpkg"
        build/bench/bench/qor_package_bench_workload "$2" "$results/many_steps.out"
        "$tool" profile "$results/many_steps.qpkg" "$results/many_steps.out" --clock-hz 1330000000 -o "$report"
        rm -f "$results/many_steps.qpkg" "$results/many_steps.out"
    fi
    cat "$report" >/dev/null
    bench_header "profile report $1 ($2), $(($(stat -c %s "$report") >> 20)) MiB"
    /usr/bin/python3 bench/tool_runs.py "$repetitions" \
        "stats=$tool stats $report" \
        "balance=$tool balance $report" \
        "report --html=$tool report --html $results/$1.html $report" \
        --target balance=1.2 "report --html=2.5"
    echo "report --html: the page holds $(stat -c %s "$results/$1.html") bytes (target <= 16 MiB)"
}
all_report_commands() {
    report_commands full_device many_steps_output
    echo
    report_commands full_device_parallel many_steps_parallel_output
}
if [[ -n "${QOR_BENCH_ONLY_REPORT:-}" ]]; then
    all_report_commands
    exit 0
fi

# The package commands on the three full-device packages: scripts/bench_packages.sh.
QOR_TOOL=$tool QOR_BENCH_DATA=${QOR_BENCH_DATA:-$results} bash scripts/bench_packages.sh

echo
all_report_commands
