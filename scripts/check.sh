#!/usr/bin/env bash
# Sets everything up, builds the release preset and runs every test, the browser check of
# the trace included (so setup also installs chromium and the npm packages it needs).
set -euo pipefail
cd "$(dirname "$0")/.."

QOR_PACKAGE_SETUP_BROWSER=1 bash scripts/setup.sh
jobs=$(nproc)
cmake --preset release
cmake --build --preset release -j "$jobs"
ctest --preset release -j "$jobs"
