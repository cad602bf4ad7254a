#!/usr/bin/env bash
# Builds qor_package as a shared library (with the tool, unoptimized for a quick build) into a
# temporary directory and checks what a user of it sees: the SONAME carries the version, the
# library exports names of namespace qor_package alone and none of the message layer's, every
# public header declares its names with default visibility, and the tool and the example,
# linked against it, run. Usage: scripts/check-shared.sh [BUILD_DIR] (kept when given).
set -euo pipefail
source "$(dirname "$0")/check-common.sh" check-shared "$@"

# A public header that leaves its declarations hidden breaks a shared build's users only: say which.
for header in "$source_dir"/include/qor_package/*.hpp "$source_dir"/include/qor_package/detail/*.hpp \
    "$source_dir"/include/qor_package/version.hpp.in; do
    grep -q '^#pragma GCC visibility push(default)' "$header" && grep -q '^#pragma GCC visibility pop' "$header" ||
        fail "${header#"$source_dir"/} does not declare its names with default visibility (#pragma GCC visibility push(default) ... pop)"
done

mkdir -p "$work"
if ! { cmake -S "$source_dir" -B "$work" -DBUILD_SHARED_LIBS=ON -DCMAKE_BUILD_TYPE= -DQOR_PACKAGE_BUILD_TESTS=OFF \
    -DQOR_PACKAGE_BUILD_PYTHON=OFF &&
    cmake --build "$work" -j "$(nproc)" --target qor_package qor-package qor_package_example; } >"$work/build.log" 2>&1; then
    tail -40 "$work/build.log" >&2
    fail "the shared build failed (its log: $work/build.log)"
fi

library=$(find "$work/src" -maxdepth 1 -name 'libqor_package.so.*.*.*' -print -quit)
test -n "$library" || fail "no versioned libqor_package.so.X.Y.Z in $work/src"
version=$(sed -n 's/^#define QOR_PACKAGE_VERSION_STRING "\(.*\)"/\1/p' "$work/include/qor_package/version.hpp")
soname=$(objdump -p "$library" | awk '$1 == "SONAME" {print $2}')
[[ "$soname" == "libqor_package.so.${version%.*}" ]] || fail "SONAME $soname, not libqor_package.so.${version%.*}"

# Every exported name is in namespace qor_package, and none is of the message layer's namespaces.
nm -D --defined-only "$library" | awk '{print $NF}' | c++filt >"$work/exported.txt"
count=$(wc -l <"$work/exported.txt")
((count > 100)) || fail "only $count exported names: the public API is missing"
strays=$(/usr/bin/python3 - "$work/exported.txt" <<'PYTHON'
import re, sys
internal = re.compile(r"qor_package::(wire|wire_io|wire_limits|memory_map|invalid|report_layout)::")
for line in open(sys.argv[1]):
    name = re.sub(r"^(typeinfo name for|typeinfo for|vtable for|guard variable for) ", "", line.strip())
    name = re.sub(r"operator(<=>|<<|>>|<=|>=|<|>|->|\(\))", "operator", name)
    # The entity: before its parameters (the first "(" outside template arguments), after a
    # template instance's return type (the last space there outside template arguments).
    depth, start, end = 0, 0, len(name)
    for at, c in enumerate(name):
        depth += (c == "<") - (c == ">")
        if depth == 0 and c == " ":
            start = at + 1
        elif depth == 0 and c == "(":
            end = at
            break
    entity = name[start:end]
    if not entity.startswith("qor_package::") or internal.match(entity):
        print(line.strip())
PYTHON
)
[[ -z "$strays" ]] || fail "exports names other than the public API's: $(head -5 <<<"$strays")"

"$work/examples/qor_package_example" >/dev/null
grep -q "$soname" <<<"$(ldd "$work/bin/qor-package")" || fail "the tool is not linked against $soname"
"$work/bin/qor-package" demo "$work/demo" >/dev/null
echo "check-shared: ok ($soname, $count names exported)"
