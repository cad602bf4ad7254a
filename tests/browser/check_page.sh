#!/usr/bin/env bash
# The browser check of the HTML report page that CTest runs: the tool under test writes the
# demo's page and its JSON documents, and check_page.mjs opens the page from disk in headless
# Chromium with the network refused, compares its data with the documents, hovers and zooms its
# maps and compares what it names at random points with the report's SQLite export. A screenshot of the page lands in WORK_DIR (docs/report-page.png keeps a copy).
#
#   bash tests/browser/check_page.sh QOR_PACKAGE_BINARY WORK_DIR
#
# Needs what check.sh needs (QOR_PACKAGE_SETUP_BROWSER=1 bash scripts/setup.sh).
set -euo pipefail
source "$(dirname "$0")/preamble.sh"
rm -rf "$work/page"
mkdir -p "$work/page"
cd "$work/page"
"$tool" demo demo > demo.log
"$tool" report --html demo.html demo/demo.qprof
"$tool" stats --json demo/demo.qprof > stats.json
"$tool" stats --json --by kernel demo/demo.qprof > stats_by_kernel.json
"$tool" stats --json --by kind demo/demo.qprof > stats_by_kind.json
"$tool" balance --json demo/demo.qprof > balance.json
"$tool" report --sqlite demo.db demo/demo.qprof
exec node "$here/check_page.mjs" --screenshot "$work/report-page.png" --sqlite demo.db demo.html \
    stats=stats.json stats_by_kernel=stats_by_kernel.json stats_by_kind=stats_by_kind.json balance=balance.json
