#!/usr/bin/env bash
# Builds the libFuzzer targets (preset `fuzz`, clang-19 with address and undefined-behaviour
# sanitizers), writes the seed corpus and runs each target in turn from it for a bounded time.
#
#   bash scripts/fuzz.sh                       every target, 60 seconds each
#   QOR_PACKAGE_FUZZ_SECONDS=600 bash scripts/fuzz.sh read_package
#
# The corpus lives in build/fuzz/corpus/<target> and grows from run to run; inputs that
# crash, leak, time out (10 s) or go over 2 GiB are saved in build/fuzz/artifacts/. Each
# run's execution count is appended to build/fuzz/executions.log.
set -euo pipefail
cd "$(dirname "$0")/.."

QOR_PACKAGE_SETUP_FUZZ=1 bash scripts/setup.sh
seconds=${QOR_PACKAGE_FUZZ_SECONDS:-60}
targets=("$@")
((${#targets[@]})) || targets=(read_package read_package_view read_profile_report profile_report_builder)

cmake --preset fuzz >/dev/null
cmake --build --preset fuzz -j 2 --target fuzzers

build=build/fuzz
"$build/fuzz/make_corpus" "$build/corpus"
mkdir -p "$build/artifacts"

passed=0
failed=0
for target in "${targets[@]}"; do
    log="$build/artifacts/$target.log"
    echo "fuzz: $target for ${seconds}s"
    status=0
    "$build/fuzz/fuzz_$target" "$build/corpus/$target" \
        -max_total_time="$seconds" -rss_limit_mb=2048 -timeout=10 -print_final_stats=1 \
        -artifact_prefix="$build/artifacts/$target-" >"$log" 2>&1 || status=$?
    runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log")
    echo "$(date -u +%FT%TZ) $target ${runs:-0}" >>"$build/executions.log"
    if ((status == 0)); then
        echo "fuzz: $target passed: ${runs:-?} executions, $(sed -n 's/^stat::new_units_added: *//p' "$log") new inputs"
        passed=$((passed + 1))
    else
        echo "fuzz: $target FAILED (exit $status); the end of its log ($log):"
        tail -n 60 "$log"
        failed=$((failed + 1))
    fi
done
echo "fuzz: $passed passed, $failed failed"
((failed == 0))
