#!/usr/bin/env bash
# The package commands as whole processes on three full-device packages (bench/workloads.hpp):
# realistic_device (code and data segments, a 2000-step plan per tile, bindings with a slice
# per tile, 2000 symbols, a region per tile: 746 MiB), full_device (segment data only: 897 MiB)
# and many_steps (plans only: 355 MiB). Page cache warm, interleaved rounds, medians of CPU
# time, wall time and peak resident memory (bench/tool_runs.py), each beside its floor:
#   validate, info, size, image --tile 700   against `cat PACKAGE` (the bytes in)
#   diff of two copies, and of the realistic device against four edits of it
#                                            against `cmp` of the same two files
#   dump                                     against `cat` of its JSON (the bytes out), and
#                                            all cores against --jobs 1 (wall time)
#   build of that JSON                       against `cat` of the JSON (the bytes in), and
#                                            against the same build by QOR_BASELINE (wall time);
#                                            its peak against the package it writes, which
#                                            must be the package dumped, byte for byte
#
#   bash scripts/bench_packages.sh
#   QOR_BENCH_REPETITIONS=9 bash scripts/bench_packages.sh
#   QOR_TOOL=/path/to/qor-package bash scripts/bench_packages.sh       # another build of the tool
#   QOR_BASELINE=/path/to/older/qor-package bash scripts/bench_packages.sh   # build's "today"
#   QOR_BENCH_DATA=/path bash scripts/bench_packages.sh   # where the packages and their dumps stay
#   QOR_BENCH_PACKAGES="realistic_device" bash scripts/bench_packages.sh   # some of the packages
#
# The packages, copies, edits and dumps (about 12 GB) stay in QOR_BENCH_DATA (build/bench/tool
# by default) for the next run.
set -euo pipefail
cd "$(dirname "$0")/.."

repetitions=${QOR_BENCH_REPETITIONS:-5}
source scripts/bench-common.sh
if [[ -z "${QOR_TOOL:-}" || ! -x build/bench/bench/qor_package_bench_workload ]]; then
    build_bench qor-package qor_package_bench_workload
fi
tool=${QOR_TOOL:-build/bench/bin/qor-package}
workload=build/bench/bench/qor_package_bench_workload
baseline=${QOR_BASELINE:-}
data=${QOR_BENCH_DATA:-build/bench/tool}
mkdir -p "$data"
runs() { /usr/bin/python3 bench/tool_runs.py "$repetitions" "$@"; echo; }
made() {  # made NAME FILE: the workload NAME in FILE, written once
    [[ -f "$2" ]] || "$workload" "$1" "$2"
    cat "$2" >/dev/null
}

for name in ${QOR_BENCH_PACKAGES:-realistic_device full_device many_steps}; do
    package=$data/$name.qpkg
    made "$name" "$package"
    bytes=$(stat -c %s "$package")
    bench_header "package $name, $((bytes >> 20)) MiB"
    runs "cat=cat $package" \
        "validate=$tool validate $package" \
        "info=$tool info $package" \
        "size=$tool size $package" \
        "image --tile 700=$tool image $package --tile 700 -o /dev/null" \
        "validate --jobs 1=$tool validate --jobs 1 $package" \
        "image --jobs 1=$tool image --jobs 1 $package --tile 700 -o /dev/null" \
        --target validate=1.0 info=1.0 size=1.0 --wall-target "image --tile 700=0.2"

    copy=$data/${name}_copy.qpkg
    [[ -f "$copy" ]] || cp "$package" "$copy"
    cat "$copy" >/dev/null
    differs=()
    if [[ $name == realistic_device ]]; then
        for edit in data kernel symbol tile; do
            made "realistic_device_edit:$edit" "$data/realistic_edit_$edit.qpkg"
            differs+=("diff ($edit)=$tool diff $package $data/realistic_edit_$edit.qpkg")
        done
    fi
    # diff exits 1 when the packages differ (and so does cmp).
    runs --accept 1 "cmp=cmp $package $copy" "diff=$tool diff $package $copy" "${differs[@]}" \
        --target diff=1.5 "diff (data)=1.5" "diff (kernel)=1.5" "diff (symbol)=1.5" "diff (tile)=1.5"

    dump=$data/$name.json
    [[ -f "$dump" ]] || "$tool" dump "$package" -o "$dump"
    cat "$dump" >/dev/null
    echo "dump: $(($(stat -c %s "$dump") >> 20)) MiB of JSON"
    runs "cat JSON=cat $dump" "dump --jobs 1=$tool dump --jobs 1 $package" "dump=$tool dump $package"
    runs "dump --jobs 1=$tool dump --jobs 1 $package" "dump=$tool dump $package" --wall-target dump=0.3

    built=$data/${name}_built.qpkg
    build_runs=("build=$tool build $dump -o $built")
    [[ -n "$baseline" ]] && build_runs=("build today=$baseline build $dump -o $built" "${build_runs[@]}")
    runs "cat JSON=cat $dump" "${build_runs[@]}" "build --jobs 1=$tool build --jobs 1 $dump -o $built"
    [[ -n "$baseline" ]] && runs "${build_runs[@]}" --wall-target build=0.3
    cmp -s "$package" "$built" || { echo "build: the rebuilt package differs from the original" >&2; exit 1; }
    usage=$(mktemp)
    /usr/bin/time -o "$usage" -f "%M" "$tool" build "$dump" -o "$built"
    rm -f "$built"
    awk -v peak="$(cat "$usage")" -v package="$bytes" 'BEGIN {
        ratio = peak * 1024 / package
        printf "build: peak %.0f MiB = %.2fx the package (target <= 1.20)  %s\n\n", peak / 1024, ratio, ratio <= 1.2 ? "met" : "MISSED" }'
    rm -f "$usage"
done
