#!/usr/bin/env bash
# Installs the Debian packages the project builds with, when they are missing.
# Runs as root on Debian 12; does nothing when everything is already there.
#
#   QOR_PACKAGE_SETUP_FUZZ=1      also clang-19 for the libFuzzer targets
#   QOR_PACKAGE_SETUP_BROWSER=1   also what the browser check of the trace needs: Debian's
#                                 chromium, node and npm, and the npm packages pinned in
#                                 tests/browser/package-lock.json (scripts/check.sh sets it)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)

packages=(
    g++ cmake make pkg-config          # toolchain; CapnProtoConfig needs pkg-config
    capnproto libcapnp-dev             # wire format: library and schema compiler
    libfmt-dev                         # message formatting
    libgtest-dev libgmock-dev          # tests
    libbenchmark-dev                   # benchmarks
    libcli11-dev nlohmann-json3-dev    # command-line tool
    zlib1g-dev                         # the tool's gzip traces
    libzstd-dev                        # the Perfetto trace's compressed bundles
    libsqlite3-dev sqlite3             # report --sqlite; the sqlite3 shell for its tests and docs
    pybind11-dev python3-dev python3-numpy   # Python module
    python3-pytest python3-pandas      # its tests and the Python docs' examples
    python3-setuptools python3-wheel python3-pip python3-venv python3-build   # pip install ., wheels
)
if [[ "${QOR_PACKAGE_SETUP_FUZZ:-0}" == 1 ]]; then
    packages+=(clang-19 libclang-rt-19-dev)  # libFuzzer targets
fi
browser=${QOR_PACKAGE_SETUP_BROWSER:-0}
if [[ "$browser" == 1 ]]; then
    packages+=(chromium)                           # the viewers run in it, headless
    command -v node > /dev/null || packages+=(nodejs)
    command -v npm > /dev/null || packages+=(npm)
fi

missing=()
for package in "${packages[@]}"; do
    dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'install ok installed' || missing+=("$package")
done
if ((${#missing[@]} > 0)); then
    echo "setup: installing ${missing[*]}" >&2
    export DEBIAN_FRONTEND=noninteractive
    apt-get update -q
    apt-get install -y -q --no-install-recommends "${missing[@]}"
fi

# The npm packages of the browser check, exactly as locked, unless already installed from this
# lock file. puppeteer-core drives Debian's chromium: no browser is downloaded.
if [[ "$browser" == 1 ]]; then
    cd "$root/tests/browser"
    if [[ ! node_modules/.package-lock.json -nt package-lock.json ]]; then
        echo "setup: installing the npm packages of tests/browser (npm ci)" >&2
        PUPPETEER_SKIP_DOWNLOAD=1 npm ci --no-audit --no-fund
    fi
fi
