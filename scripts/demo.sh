#!/usr/bin/env bash
# Sets everything up, builds the library and runs the example: it builds the sample package,
# writes it, reads it back, validates it and prints the image of tile 0.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh
cmake --preset release >/dev/null
cmake --build --preset release -j "$(nproc)" --target qor_package_example
./build/release/examples/qor_package_example
