#!/usr/bin/env bash
# The qor-package tool as whole processes on the full-device package (1472 tiles x 0x9c000
# bytes, about 900 MiB), beside `cat FILE > /dev/null` on the same file, page cache warm, in
# interleaved rounds: validate, info, image --tile 700 and size (CPU time, wall time and peak
# resident memory, medians; bench/tool_runs.py); diff of the package and a copy of it beside
# `cmp` on the two (the floor: both files read once); then `build` from the package's JSON
# dump (peak resident memory against the size of the package it writes).
#
#   bash scripts/bench_tool.sh                            # 5 rounds
#   QOR_BENCH_REPETITIONS=9 bash scripts/bench_tool.sh
#   QOR_TOOL=/path/to/qor-package bash scripts/bench_tool.sh   # another build of the tool
#   QOR_BENCH_SKIP_BUILD=1 bash scripts/bench_tool.sh     # without the (slow) build run
#
# The package, its copy and its dump (about 2.7 GB) stay in build/bench/tool/ for the next run.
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
package=$results/full_device.qpkg
[[ -f "$package" ]] || build/bench/bench/qor_package_bench_workload full_device "$package"
package_bytes=$(stat -c %s "$package")
cat "$package" >/dev/null

echo "$(date -u '+%Y-%m-%d %H:%M UTC'), $(nproc) CPUs, Linux $(uname -r), load average $(cut -d ' ' -f 1-3 /proc/loadavg)," \
     "$repetitions rounds, tool $tool, package $((package_bytes >> 20)) MiB"
echo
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
