#!/usr/bin/env bash
# Installs a build of qor_package into a temporary prefix, then builds and runs the consumer
# project in examples/consumer against it twice: through CMake's find_package and through
# pkg-config. Usage: scripts/check-install.sh BUILD_DIR
set -euo pipefail

if (($# != 1)); then
    echo "usage: $0 BUILD_DIR" >&2
    exit 2
fi
build_dir=$(cd "$1" && pwd)
source_dir=$(cd "$(dirname "$0")/.." && pwd)
work=$(mktemp -d "${TMPDIR:-/tmp}/qor-package-install.XXXXXX")
trap 'rm -rf "$work"' EXIT
prefix="$work/prefix"

cmake --install "$build_dir" --prefix "$prefix" >/dev/null
test -x "$prefix/bin/qor-package"
test -f "$prefix/include/qor_package/qor_package.hpp"

# CMake: find_package(qor_package CONFIG REQUIRED).
cmake -S "$source_dir/examples/consumer" -B "$work/consumer" -DCMAKE_PREFIX_PATH="$prefix" \
    -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$work/consumer" >/dev/null
"$work/consumer/consumer"

# pkg-config: the same program, compiled by hand.
pc_file=$(find "$prefix" -name qor_package.pc -print -quit)
test -n "$pc_file"
flags=$(PKG_CONFIG_PATH="$(dirname "$pc_file")${PKG_CONFIG_PATH:+:$PKG_CONFIG_PATH}" pkg-config --cflags --libs qor_package)
# shellcheck disable=SC2086 # the flags are words
g++ -O1 -o "$work/consumer-pkg-config" "$source_dir/examples/consumer/main.cpp" $flags
"$work/consumer-pkg-config"

# The installed tool runs.
"$prefix/bin/qor-package" --help >/dev/null
echo "check-install: ok"
