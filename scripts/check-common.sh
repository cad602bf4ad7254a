# The start that scripts/check-shared.sh and check-wheel.sh share, sourced as
#   source "$(dirname "$0")/check-common.sh" NAME "$@"
# Sets source_dir (the source tree) and work: the directory given as the check's one argument,
# kept, or else a temporary one removed at exit; defines fail MESSAGE, which says
# "NAME: MESSAGE" on stderr and exits 1.
check_name=$1
shift
source_dir=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
if (($# == 1)); then
    work=$1
else
    work=$(mktemp -d "${TMPDIR:-/tmp}/qor-package-${check_name#check-}.XXXXXX")
    trap 'rm -rf "$work"' EXIT
fi
fail() {
    echo "$check_name: $*" >&2
    exit 1
}
