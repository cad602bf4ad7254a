#!/usr/bin/env bash
# Builds the Python module's wheel with Debian's python3 (python3 -m build --no-isolation), and
# installs it, and the source tree with pip install --no-build-isolation ., into virtual
# environments that see Debian's numpy (--system-site-packages), with nothing downloaded
# (--no-index); each imports qor_package from its environment, of the version CMake gives, and
# round-trips a package. Usage: scripts/check-wheel.sh [WORK_DIR] (its CMake build kept there).
set -euo pipefail
source "$(dirname "$0")/check-common.sh" check-wheel "$@"
python=/usr/bin/python3
mkdir -p "$work"
export QOR_PACKAGE_WHEEL_BUILD_DIR="$work/cmake"
version=$(sed -n 's/^project(qor_package VERSION \([0-9.]*\).*/\1/p' "$source_dir/CMakeLists.txt")

# The wheel, and what it holds.
rm -rf "$work/dist"
(cd "$source_dir" && "$python" -m build --no-isolation --wheel --outdir "$work/dist" >"$work/build.log" 2>&1) ||
    { tail -30 "$work/build.log" >&2; fail "python3 -m build failed (its log: $work/build.log)"; }
wheel=$(find "$work/dist" -name "qor_package-$version-*.whl" -print -quit)
[[ -n "$wheel" ]] || fail "no qor_package-$version-*.whl in $work/dist"
contents=$("$python" -m zipfile -l "$wheel")
for member in 'qor_package/_native.*\.so' 'qor_package/__init__\.py' 'qor_package/__init__\.pyi' 'qor_package/py\.typed' \
    'Requires-Dist: numpy|METADATA'; do
    grep -Eq "$member" <<<"$contents" || fail "the wheel lacks $member"
done
grep -q 'Requires-Dist: numpy' <("$python" -c 'import sys, zipfile
z = zipfile.ZipFile(sys.argv[1])
print(z.read(next(n for n in z.namelist() if n.endswith("METADATA"))).decode())' "$wheel") ||
    fail "the wheel does not declare numpy"

# Imported from a virtual environment, away from the source tree.
check_environment() {
    local environment=$1
    (cd "$work" && "$environment/bin/python" - "$environment" "$version" <<'PYTHON'
import sys
import qor_package as qp
assert qp.__file__.startswith(sys.argv[1]), qp.__file__
assert qp.__version__ == sys.argv[2], (qp.__version__, sys.argv[2])
app = qp.Application(tiles=[qp.TileImage(segments=[qp.Segment(address=0x4C000, memory_size=4, data=b"ab")])])
assert qp.Application.read(app.write()) == app
PYTHON
    ) || fail "qor_package does not import from $environment"
}
rm -rf "$work/wheel-venv" "$work/source-venv"
"$python" -m venv --system-site-packages "$work/wheel-venv"
"$work/wheel-venv/bin/pip" install --no-index --quiet "$wheel" || fail "pip could not install $wheel"
check_environment "$work/wheel-venv"
"$python" -m venv --system-site-packages "$work/source-venv"
(cd "$source_dir" && "$work/source-venv/bin/pip" install --no-index --no-build-isolation --quiet . >"$work/pip.log" 2>&1) ||
    { tail -30 "$work/pip.log" >&2; fail "pip install --no-build-isolation . failed (its log: $work/pip.log)"; }
check_environment "$work/source-venv"
echo "check-wheel: ok ($(basename "$wheel"))"
