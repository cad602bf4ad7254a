#!/usr/bin/env bash
# The browser check of the HTML size page that CTest runs: the tool under test writes the
# demo's page against a changed copy of the demo (a segment grown, a symbol moved), the
# JSON documents the page embeds and the maps of a few tiles, and
# check_size_page.mjs opens the page from disk in headless Chromium with the network refused and
# compares. A screenshot of the page lands in WORK_DIR (docs/size-page.png keeps a copy).
#
#   bash tests/browser/check_size_page.sh QOR_PACKAGE_BINARY WORK_DIR
#
# Needs what check.sh needs (QOR_PACKAGE_SETUP_BROWSER=1 bash scripts/setup.sh).
set -euo pipefail
source "$(dirname "$0")/preamble.sh"
rm -rf "$work/size"
mkdir -p "$work/size"
cd "$work/size"
"$tool" demo demo > demo.log
"$tool" dump demo/demo.qpkg |
    sed -e '0,/"memory_size": 16384/s//"memory_size": 20480/' -e 's/"address": 312320$/"address": 312576/' |
    "$tool" build - -o old.qpkg
"$tool" size --html size.html demo/demo.qpkg old.qpkg
"$tool" size --json --by symbol demo/demo.qpkg > size.json
"$tool" size --json --by symbol old.qpkg demo/demo.qpkg > diff.json
maps=()
for tile in 0 3 64 71; do
    "$tool" size --json --map $tile demo/demo.qpkg > map_$tile.json
    maps+=("map=map_$tile.json")
done
node "$here/check_size_page.mjs" --screenshot "$work/size-page.png" size.html size=size.json diff=diff.json "${maps[@]}"
# The page of one package, by tile.
"$tool" size --html tiles.html --by tile demo/demo.qpkg
"$tool" size --json --by tile demo/demo.qpkg > tiles.json
exec node "$here/check_size_page.mjs" tiles.html size=tiles.json map=map_3.json
