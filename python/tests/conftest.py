"""Fixtures of the Python suite: a small package built in Python, and the files of the C++
tool's demo (its package, a run's output and the report the tool made from them)."""

from __future__ import annotations

import os
import shutil
import subprocess
from pathlib import Path

import pytest

import qor_package as qp

# Distinct values around the fields that the byte-level tests corrupt, so that each can be
# found in the encoded package.
STEP_PHASE = 0xA1B2C3D4
STEP_EPOCH = 0xE5F60718
ACTIVITY_START = 0x5A5A5A5A
ACTIVITY_END = 0x6B6B6B6B
VERSION = "version-marker"


def small_app() -> qp.Application:
    """A valid package with one tile, a profile plan of two steps and the cycle binding."""
    steps = [
        qp.ProfileStep(local_index=0, phase=STEP_PHASE, epoch=STEP_EPOCH, operation="conv", kernel="conv_k",
                       kind=qp.ProfileStepKind.Compute,
                       metadata=[qp.ProfileMetadata(name="shape", value="3x3")],
                       exchange_activities=[qp.ProfileExchangeActivity(kind=qp.ProfileExchangeActivityKind.Receive,
                                                                       start_cycle=ACTIVITY_START,
                                                                       end_cycle=ACTIVITY_END)]),
        qp.ProfileStep(local_index=1, operation="sync", kind=qp.ProfileStepKind.Synchronization),
    ]
    return qp.Application(
        compiler_version=VERSION,
        tiles=[qp.TileImage(physical_tile=3, entry_point=0x4C000, command_address=0x4C100,
                            diagnostic_address=0x4C200,
                            segments=[qp.Segment(address=0x4C000, memory_size=8, data=b"\x01\x02\x03\x04", flags=5)])],
        outputs=[qp.Binding(name="profile.cycles", dtype="u32", shape=[3],
                            slices=[qp.RegionSlice(tile=3, tile_address=0x50000, file_offset=0, size=12)])],
        profile_tiles=[qp.TileProfilePlan(physical_tile=3, steps=steps)],
    )


@pytest.fixture
def app() -> qp.Application:
    return small_app()


@pytest.fixture(scope="session")
def tool() -> str:
    path = os.environ.get("QOR_PACKAGE_TOOL") or shutil.which("qor-package")
    if not path:
        pytest.fail("set QOR_PACKAGE_TOOL to the qor-package binary (CTest does)")
    return path


class Demo:
    def __init__(self, directory: Path) -> None:
        self.package = directory / "demo.qpkg"
        self.run_output = directory / "run-output.bin"
        self.report = directory / "demo.qprof"


@pytest.fixture(scope="session")
def demo(tool: str, tmp_path_factory: pytest.TempPathFactory) -> Demo:
    """The files `qor-package demo` writes: package, run output and profile report."""
    directory = tmp_path_factory.mktemp("demo") / "out"
    subprocess.run([tool, "demo", str(directory)], check=True, stdout=subprocess.DEVNULL)
    return Demo(directory)
