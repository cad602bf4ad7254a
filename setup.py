"""Builds the Python module qor_package with the project's CMake, for pip and python3 -m build.

The wheel holds what the build tree's python/qor_package holds: the extension _native, the
package's Python files, the type stub __init__.pyi and py.typed. CMake configures a build of
the library and the module alone (no tests, no tool) for the interpreter that runs this, in
build/wheel (or QOR_PACKAGE_WHEEL_BUILD_DIR), reused by the next build; QOR_PACKAGE_JOBS sets
its parallelism (default: every core). The version is the one project(VERSION) in
CMakeLists.txt gives.
"""

import os
import pathlib
import re
import shutil
import subprocess
import sys

from setuptools import setup
from setuptools.command.build_py import build_py
from setuptools.dist import Distribution

ROOT = pathlib.Path(__file__).resolve().parent


def cmake_version():
    text = (ROOT / "CMakeLists.txt").read_text()
    found = re.search(r"project\(qor_package\s+VERSION\s+([0-9]+\.[0-9]+\.[0-9]+)", text)
    if not found:
        sys.exit("setup.py: no project(qor_package VERSION x.y.z) in CMakeLists.txt")
    return found.group(1)


class BuildWithCMake(build_py):
    """Builds the module with CMake and puts its package directory into the wheel's tree."""

    def run(self):
        build = pathlib.Path(os.environ.get("QOR_PACKAGE_WHEEL_BUILD_DIR", ROOT / "build" / "wheel"))
        jobs = os.environ.get("QOR_PACKAGE_JOBS", str(os.cpu_count() or 1))
        subprocess.run(["cmake", "-S", str(ROOT), "-B", str(build), "-DCMAKE_BUILD_TYPE=Release",
                        "-DQOR_PACKAGE_BUILD_TESTS=OFF", "-DQOR_PACKAGE_BUILD_TOOL=OFF",
                        "-DQOR_PACKAGE_BUILD_PYTHON=ON", f"-DPython3_EXECUTABLE={sys.executable}"], check=True)
        subprocess.run(["cmake", "--build", str(build), "-j", jobs, "--target", "qor_package_python",
                        "qor_package_python_stub"], check=True)
        built = build / "python" / "qor_package"
        if not (built / "__init__.py").exists():
            sys.exit(f"setup.py: CMake built no Python module in {built} (its configure step says what is missing)")
        target = pathlib.Path(self.build_lib) / "qor_package"
        shutil.rmtree(target, ignore_errors=True)
        shutil.copytree(built, target, ignore=shutil.ignore_patterns("__pycache__"))


class BinaryDistribution(Distribution):
    """A wheel for this platform and interpreter: the package holds a compiled extension."""

    def has_ext_modules(self):
        return True


setup(version=cmake_version(), cmdclass={"build_py": BuildWithCMake}, distclass=BinaryDistribution,
      packages=["qor_package"], package_dir={"qor_package": "python/qor_package"})
