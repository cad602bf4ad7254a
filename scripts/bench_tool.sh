#!/usr/bin/env bash
# The qor-package tool as whole processes on the full-device package (1472 tiles x 0x9c000
# bytes, about 900 MiB), beside `cat FILE > /dev/null` on the same file, page cache warm, in
# interleaved rounds: validate, info, image --tile 700 and size (CPU time, wall time and peak
# resident memory, medians; bench/tool_runs.py); diff of the package and a copy of it beside
# `cmp` on the two (the floor: both files read once); then `build` from the package's JSON
# dump (peak resident memory against the size of the package it writes); then, on the full
# device's profile reports (1472 tiles x 2000 steps, from the many_steps workload: the tiles
# one after another, then side by side), `balance` and `report --html` against `stats`, and
# the size of the page.
#
#   bash scripts/bench_tool.sh                            # 5 rounds
#   QOR_BENCH_REPETITIONS=9 bash scripts/bench_tool.sh
#   QOR_TOOL=/path/to/qor-package bash scripts/bench_tool.sh   # another build of the tool
#   QOR_BENCH_SKIP_BUILD=1 bash scripts/bench_tool.sh     # without the (slow) build run
#   QOR_BENCH_ONLY_REPORT=1 bash scripts/bench_tool.sh    # only the profile report's commands
#
# The package, its copy, its dump and the reports (about 3.5 GB) stay in build/bench/tool/ for the next run.
set -euo pipefail
cd "$(dirname "$0")/.."

repetitions=${QOR_BENCH_REPETITIONS:-5}
jobs=$(nproc)
((jobs > 2)) && jobs=2

bash scripts/setup.sh
cmake --preset bench >/dev/null
cmake --build --preset bench -j "$jobs" --target qor-package qor_package_bench_workload
tool=${QOR_TOOL:-build/bench/bin/qor-package}

results=build/bench/tool
mkdir -p "$results"
header() {
    echo "$(date -u '+%Y-%m-%d %H:%M UTC'), $(nproc) CPUs, Linux $(uname -r), load average $(cut -d ' ' -f 1-3 /proc/loadavg)," \
         "$repetitions rounds, tool $tool, $1"
    echo
}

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
    header "profile report $1 ($2), $(($(stat -c %s "$report") >> 20)) MiB"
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

package=$results/full_device.qpkg
[[ -f "$package" ]] || build/bench/bench/qor_package_bench_workload full_device "$package"
package_bytes=$(stat -c %s "$package")
cat "$package" >/dev/null

header "package $((package_bytes >> 20)) MiB"
# Peak memory is the process's resident high-water mark (the launcher's own few MiB at fork
# are its floor); the target for validate, info and image is 64 MiB.
/usr/bin/python3 bench/tool_runs.py "$repetitions" \
    "cat=cat $package" \
    "validate=$tool validate $package" \
    "info=$tool info $package" \
    "image --tile 700=$tool image $package --tile 700 -o /dev/null" \
    "size=$tool size $package" \
    --target validate=1.0 info=1.0 "image --tile 700=0.5" size=1.0

# Two packages with equal records: diff compares every byte of segment data, as cmp does; the
# target for its peak memory is 64 MiB as well.
copy=$results/full_device_copy.qpkg
[[ -f "$copy" ]] || cp "$package" "$copy"
cat "$copy" >/dev/null
echo
/usr/bin/python3 bench/tool_runs.py "$repetitions" \
    "cmp=cmp $package $copy" \
    "diff=$tool diff $package $copy" \
    --target diff=1.5

if [[ -z "${QOR_BENCH_SKIP_BUILD:-}" ]]; then
    dump=$results/full_device.json
    built=$results/built.qpkg
    [[ -f "$dump" ]] || "$tool" dump "$package" -o "$dump"
    usage=$(mktemp)
    /usr/bin/time -o "$usage" -f "%e %U %S %M" "$tool" build "$dump" -o "$built"
    cmp -s "$package" "$built" || { echo "build: the rebuilt package differs from the original" >&2; exit 1; }
    rm -f "$built"
    read -r wall user system peak_kib <"$usage"
    rm -f "$usage"
    echo
    awk -v wall="$wall" -v user="$user" -v sys="$system" -v peak="$peak_kib" -v package="$package_bytes" \
        -v dump="$(stat -c %s "$dump")" 'BEGIN {
        ratio = peak * 1024 / package
        printf "build from the JSON dump (%d MiB), one run: %.1f s CPU, %.1f s wall, peak %.0f MiB = %.2fx the package (target <=1.30)  %s\n",
               dump / 1048576, user + sys, wall, peak / 1024, ratio, ratio <= 1.3 ? "met" : "MISSED" }'
fi

echo
all_report_commands
