#!/usr/bin/env bash
# Hostile report shapes against the tool, run by hand: time and peak memory of each command
# on each shape, for this build and for another binary (an older build) side by side, so that
# the figures are ratios measured in the same run. The figures of docs/reliability.md.
#
#   bash scripts/hostile_reports.sh [OTHER_BINARY]   (default: none, this build alone)
#
# Shapes, written once into $QOR_PACKAGE_DATA (default /work/data) by the Python module of
# build/release:
#   equal-starts-N   one tile whose N steps all start at one reading (the trace's merge)
#   activities-N     one step with N exchange activities
#   epochs           a full device (1472 tiles x 2000 steps) with every step its own epoch
# and $QOR_PACKAGE_FULL_REPORT, a full device's report (the benchmarks' workload), if set.
set -euo pipefail
cd "$(dirname "$0")/.."
tool=build/release/bin/qor-package
other=${1:-}
data=${QOR_PACKAGE_DATA:-/work/data}
export PYTHONPATH=build/release/python
mkdir -p "$data"

shape() {  # NAME KIND N: writes $data/hostile-NAME.qprof unless it is there
    local file="$data/hostile-$1.qprof"
    [[ -f $file ]] || /usr/bin/python3 - "$2" "$3" "$file" <<'PY'
import sys
import qor_package as qp
kind, n, out = sys.argv[1], int(sys.argv[2]), sys.argv[3]
if kind == "equal-starts":
    step = qp.ProfileStep(operation="op", kind=qp.ProfileStepKind.Compute)
    tiles = [qp.TileProfile(physical_tile=0, samples=[qp.CycleSample(step=step, start_cycle=1000,
                                                                     end_cycle=1000 + i % 7) for i in range(n)])]
elif kind == "activities":
    activities = [qp.ProfileExchangeActivity(kind=qp.ProfileExchangeActivityKind.Send, start_cycle=i % 5,
                                             end_cycle=i % 5 + 3) for i in range(n)]
    tiles = [qp.TileProfile(physical_tile=0, samples=[qp.CycleSample(
        step=qp.ProfileStep(operation="x", exchange_activities=activities), start_cycle=0, end_cycle=100)])]
else:  # epochs: n tiles of 2000 steps, every step its own epoch
    kinds = [qp.ProfileStepKind.Compute, qp.ProfileStepKind.Exchange, qp.ProfileStepKind.Synchronization]
    tiles, epoch = [], 0
    for t in range(n):
        samples = []
        for s in range(2000):
            step = qp.ProfileStep(local_index=s, phase=s % 3, epoch=epoch, operation=f"op{s % 40}",
                                  kernel=f"k{s % 12}", kind=kinds[s % 3])
            epoch += 1
            samples.append(qp.CycleSample(step=step, start_cycle=160 * s, end_cycle=160 * s + 100 + (t + s) % 50))
        tiles.append(qp.TileProfile(physical_tile=t, samples=samples))
qp.ProfileReport(clock_hz=1_330_000_000, tiles=tiles).write_file(out)
PY
    echo "$file"
}

measure() {  # FILE COMMAND...: one line per binary
    local file=$1
    shift
    for binary in "$tool" ${other:+"$other"}; do
        cat "$file" >/dev/null  # every input read from the page cache alike
        /usr/bin/time -f "%e s %M KiB" "$binary" "$@" "$file" 2>&1 >/dev/null | tail -1 |
            sed "s|^|$(basename "$file") $* $(basename "$binary"): |"
    done
}

echo "load average: $(cut -d' ' -f1-3 /proc/loadavg)"
for n in 25000 50000 100000; do
    measure "$(shape equal-starts-$n equal-starts $n)" report --chrome-trace /dev/null
    measure "$(shape activities-$n activities $n)" report --chrome-trace /dev/null
done
epochs=$(shape epochs epochs 1472)
for report in "$epochs" ${QOR_PACKAGE_FULL_REPORT:+"$QOR_PACKAGE_FULL_REPORT"}; do
    measure "$report" stats --by epoch
    measure "$report" balance
    measure "$report" balance --json
    measure "$report" report --html /dev/null
done
