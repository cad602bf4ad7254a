#!/usr/bin/env bash
# Builds the sanitizer presets and runs the whole test suite (self-checks and unit tests)
# under each: `asan` (address and undefined-behaviour sanitizers) and `tsan` (thread
# sanitizer), both with g++.
#
#   bash scripts/sanitizers.sh            both presets
#   bash scripts/sanitizers.sh tsan       one of them
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh
presets=("$@")
((${#presets[@]})) || presets=(asan tsan)
for preset in "${presets[@]}"; do
    echo "sanitizers: $preset"
    cmake --preset "$preset" >/dev/null
    cmake --build --preset "$preset" -j "$(nproc)"
    ctest --preset "$preset" -j "$(nproc)"
done
