#!/usr/bin/env bash
# Builds the libFuzzer targets (preset `fuzz`, clang-19 with address and undefined-behaviour
# sanitizers) and runs each in turn for a bounded time, from its seed corpus.
#
#   bash scripts/fuzz.sh                       every target, 60 seconds each
#   QOR_PACKAGE_FUZZ_SECONDS=600 bash scripts/fuzz.sh read_package
#   bash scripts/fuzz.sh --minimize [TARGET...]
#
# The seed corpus of each target is fuzz/corpus/<target>, kept in the repository: the inputs
# of fuzz/make_corpus and of earlier runs, minimized (libFuzzer's -merge=1 keeps the fewest
# inputs that reach the same coverage). A run adds what it finds to build/fuzz/corpus/<target>,
# which grows from run to run. --minimize rewrites fuzz/corpus/<target> from the seeds,
# make_corpus's current output and build/fuzz/corpus/<target>, without fuzzing: commit the
# result when it has grown.
#
# Inputs that crash, leak, time out (10 s) or go over 2 GiB are saved in build/fuzz/artifacts/.
# Each run's execution count is appended to build/fuzz/executions.log.
set -euo pipefail
cd "$(dirname "$0")/.."

minimize=0
if [[ "${1:-}" == --minimize ]]; then
    minimize=1
    shift
fi

QOR_PACKAGE_SETUP_FUZZ=1 bash scripts/setup.sh
seconds=${QOR_PACKAGE_FUZZ_SECONDS:-60}
targets=("$@")
((${#targets[@]})) || targets=(read_package read_package_view read_profile_report read_profile_report_view
    report_view_rewritten profile_report_builder json_decoder text)

cmake --preset fuzz >/dev/null
cmake --build --preset fuzz -j "$(nproc)" --target fuzzers

build=build/fuzz
mkdir -p "$build/artifacts"

if ((minimize)); then
    "$build/fuzz/make_corpus" "$build/generated"
    for target in "${targets[@]}"; do
        merged=$(mktemp -d)
        mkdir -p "fuzz/corpus/$target" "$build/corpus/$target"
        "$build/fuzz/fuzz_$target" -merge=1 -rss_limit_mb=2048 -timeout=10 "$merged" "fuzz/corpus/$target" \
            "$build/generated/$target" "$build/corpus/$target" >"$build/artifacts/$target.merge.log" 2>&1
        rm -rf "fuzz/corpus/$target"
        mv "$merged" "fuzz/corpus/$target"
        chmod 755 "fuzz/corpus/$target"
        echo "fuzz: fuzz/corpus/$target now holds $(find "fuzz/corpus/$target" -type f | wc -l) inputs"
    done
    exit 0
fi

passed=0
failed=0
for target in "${targets[@]}"; do
    log="$build/artifacts/$target.log"
    mkdir -p "$build/corpus/$target"
    echo "fuzz: $target for ${seconds}s"
    status=0
    # New inputs go to the first directory; the seeds are only read.
    "$build/fuzz/fuzz_$target" "$build/corpus/$target" "fuzz/corpus/$target" \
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
