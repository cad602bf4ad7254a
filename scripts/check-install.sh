#!/usr/bin/env bash
# Installs a build of qor_package into a temporary prefix, then builds and runs the consumer
# project in examples/consumer against it twice: through CMake's find_package and through
# pkg-config; imports the Python module from it when the build has one.
# Usage: scripts/check-install.sh BUILD_DIR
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
# The manual page, which man finds under the prefix, and the bash completion.
test -f "$prefix/share/man/man1/qor-package.1"
if command -v man >/dev/null; then
    MANWIDTH=300 man -M "$prefix/share/man" -P cat qor-package 2>/dev/null | grep -q 'read and validate packages'
fi
test -f "$prefix/share/bash-completion/completions/qor-package"
test -f "$prefix/include/qor_package/version.hpp"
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

# The Python module, when the build made one: it imports from the prefix's package folder
# with the interpreter it was built for, and round-trips a package.
if [[ -d "$build_dir/python/qor_package" ]]; then
    python=$(sed -n 's/^Python3_EXECUTABLE:[A-Z]*=//p' "$build_dir/CMakeCache.txt")
    package=$(find "$prefix" -path '*-packages/qor_package/__init__.py' -print -quit)
    test -n "$package"
    test -f "$(dirname "$package")/__init__.pyi"
    test -f "$(dirname "$package")/py.typed"
    PYTHONPATH="$(dirname "$(dirname "$package")")" PYTHONDONTWRITEBYTECODE=1 "$python" -c '
import sys
import qor_package as qp
assert qp.__file__.startswith(sys.argv[1]), qp.__file__
app = qp.Application(tiles=[qp.TileImage(segments=[qp.Segment(address=0x4C000, memory_size=4, data=b"ab")])])
assert qp.Application.read(app.write()) == app
' "$prefix"
fi
echo "check-install: ok"
