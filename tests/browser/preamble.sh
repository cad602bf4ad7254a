# The start that the browser checks CTest runs share, sourced with the check's own arguments
# (QOR_PACKAGE_BINARY WORK_DIR): sets tool, work and here (this folder, where the .mjs checks
# are), and fails, saying how to install it, where node is missing.
tool=$1
work=$2
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)

if ! command -v node > /dev/null; then
    echo "browser check: node is not installed; run QOR_PACKAGE_SETUP_BROWSER=1 bash scripts/setup.sh as root" >&2
    exit 1
fi
