#!/usr/bin/env bash
# What holds the tiles' memory, on the realistic full device (1472 tiles, code and data in every
# tile, a 2000-step plan per tile, bindings with a slice per tile, a region per tile) with its
# 2000 symbols spread through every tile's code (some 2000 ranges in each tile's map): `size
# --by symbol` beside `cat` of the package, and `size OLD NEW` beside `cat` of both, for an
# edit of each kind (a tensor grown, a symbol moved, a tile added), in interleaved rounds with
# the page cache warm (CPU time, wall time, peak resident memory, medians; bench/tool_runs.py);
# then `size --html` of the package against the symbol edit: the page's bytes, and the time
# until headless Chromium has drawn it (tests/browser/check_size_page.mjs).
#
#   bash scripts/bench_memory.sh                         # 5 rounds
#   QOR_BENCH_REPETITIONS=9 bash scripts/bench_memory.sh
#   QOR_BENCH_DATA=/work/data/memmap bash scripts/bench_memory.sh   # where the packages live
#
# The packages (about 3 GB) stay in build/bench/memory/ (or QOR_BENCH_DATA) for the next run.
set -euo pipefail
cd "$(dirname "$0")/.."

repetitions=${QOR_BENCH_REPETITIONS:-5}

source scripts/bench-common.sh
build_bench qor-package qor_package_bench_workload
tool=${QOR_TOOL:-build/bench/bin/qor-package}
data=${QOR_BENCH_DATA:-build/bench/memory}
mkdir -p "$data"
for name in realistic_symbols realistic_symbols_edit:tensor realistic_symbols_edit:symbol realistic_symbols_edit:tile; do
    file=$data/${name/:/_}.qpkg
    [[ -f "$file" ]] || build/bench/bench/qor_package_bench_workload "$name" "$file"
done
package=$data/realistic_symbols.qpkg

echo "$(date -u '+%Y-%m-%d %H:%M UTC'), $(nproc) CPUs, load average $(cut -d ' ' -f 1-3 /proc/loadavg)," \
     "$repetitions rounds, tool $tool, package $(($(stat -c %s "$package") >> 20)) MiB"
cat "$data"/*.qpkg > /dev/null
/usr/bin/python3 bench/tool_runs.py "$repetitions" \
    "cat=cat $package" \
    "size --by symbol=$tool size --by symbol $package" \
    "size --by tile=$tool size --by tile $package" \
    --target "size --by symbol=2.0"
for edit in tensor symbol tile; do
    changed=$data/realistic_symbols_edit_$edit.qpkg
    echo
    /usr/bin/python3 bench/tool_runs.py "$repetitions" \
        "cat OLD NEW=cat $package $changed" \
        "size OLD NEW ($edit)=$tool size $package $changed" \
        --target "size OLD NEW ($edit)=2.0"
done

echo
page=$data/page.html
"$tool" size --html "$page" "$package" "$data/realistic_symbols_edit_symbol.qpkg"
"$tool" size --json "$package" "$data/realistic_symbols_edit_symbol.qpkg" > /dev/null
echo "size --html: the page holds $(stat -c %s "$page") bytes (target <= 16 MiB)"
"$tool" size --json --by symbol "$package" > "$data/size.json"
"$tool" size --json --by symbol "$data/realistic_symbols_edit_symbol.qpkg" "$package" > "$data/diff.json"
"$tool" size --json --map 700 "$package" > "$data/map_700.json"
for round in $(seq 2); do
    node tests/browser/check_size_page.mjs "$page" size="$data/size.json" diff="$data/diff.json" map="$data/map_700.json" |
        grep 'is drawn' | sed 's/^/  /'
done
echo "(target: ready <= 3 s)"
