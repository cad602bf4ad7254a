#!/usr/bin/env bash
# Installs the Debian packages the project builds with, when they are missing.
# Runs as root on Debian 12; does nothing when everything is already there.
set -euo pipefail

packages=(
    g++ cmake make pkg-config          # toolchain; CapnProtoConfig needs pkg-config
    capnproto libcapnp-dev             # wire format: library and schema compiler
    libfmt-dev                         # message formatting
    libgtest-dev libgmock-dev          # tests
    libbenchmark-dev                   # benchmarks
    libcli11-dev nlohmann-json3-dev    # command-line tool
    libsqlite3-dev sqlite3             # report --sqlite; the sqlite3 shell for its tests and docs
    pybind11-dev python3-dev python3-numpy   # Python module
    python3-pytest python3-pandas      # its tests and the README's example
)
if [[ "${QOR_PACKAGE_SETUP_FUZZ:-0}" == 1 ]]; then
    packages+=(clang-19 libclang-rt-19-dev)  # libFuzzer targets
fi

missing=()
for package in "${packages[@]}"; do
    dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'install ok installed' || missing+=("$package")
done
if ((${#missing[@]} == 0)); then
    exit 0
fi

echo "setup: installing ${missing[*]}" >&2
export DEBIAN_FRONTEND=noninteractive
apt-get update -q
apt-get install -y -q --no-install-recommends "${missing[@]}"
