#!/usr/bin/env bash
# The browser check that CTest runs: the tool under test writes the demo's trace, as JSON and
# as gzip, and check_trace.mjs opens both in headless Chromium, in the Performance panel of
# its DevTools and in speedscope, failing unless every slice is drawn. Screenshots of the
# demo trace land in WORK_DIR (docs/ keeps a copy).
#
#   bash tests/browser/check.sh QOR_PACKAGE_BINARY WORK_DIR
#
# Needs Debian's chromium, node and the npm packages of package-lock.json in
# tests/browser/node_modules: QOR_PACKAGE_SETUP_BROWSER=1 bash scripts/setup.sh installs them
# (scripts/check.sh does so). Without them the check fails and says what is missing.
set -euo pipefail
source "$(dirname "$0")/preamble.sh"
rm -rf "$work/demo"
mkdir -p "$work"
"$tool" demo "$work/demo" > "$work/demo.log"
"$tool" report --chrome-trace "$work/demo/trace.json.gz" "$work/demo/demo.qprof"
exec node "$here/check_trace.mjs" --screenshots "$work" "$work/demo/trace.json" "$work/demo/trace.json.gz"
