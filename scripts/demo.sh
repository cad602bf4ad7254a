#!/usr/bin/env bash
# Sets everything up, builds the release preset's qor-package tool and runs its demo: it
# builds a 16-tile package, writes, reads and validates it, prints its summary, simulates a
# profiled run, builds the profile report, prints its summary and writes a trace for
# Perfetto. Arguments go to `qor-package demo` (the directory, default ./qor-package-demo).
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh
cmake --preset release >/dev/null
cmake --build --preset release -j "$(nproc)" --target qor-package
./build/release/bin/qor-package demo "$@"
