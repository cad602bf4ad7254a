"""Speed of the Python module beside the C++ library, as ratios measured in one run.

    cmake --build --preset release --target qor_package_python_bench
    /usr/bin/python3 python/bench/bench.py [BUILD_DIR] [--repetitions N]     (BUILD_DIR: build/release)

Each operation runs interleaved with its baseline, N times each (default 5), every run starting
from a trimmed heap so that operation and baseline both pay for fresh memory; a figure is the
median of the operation over the median of its baseline. Results are destroyed inside the
timed region, as in the C++ suite.

  read package    Application.read(bytes) of the full-device package (1472 tiles x 0x9c000
                  bytes, about 900 MiB) over Application::read of the same bytes in C++
  read report     ProfileReport.read(bytes) of 1472 x 2000 samples over the C++ read
  columns         report.columns() of the same report over the C++ read of the report

The workloads are those of the C++ suite (bench/workloads.cpp); the full-device one holds
about 2 GiB while it runs.
"""

from __future__ import annotations

import argparse
import gc
import os
import statistics
import sys
import time
from collections.abc import Callable
from pathlib import Path


def timed(operation: Callable[[], None], trim: Callable[[], None]) -> float:
    gc.collect()
    trim()
    gc.disable()
    start = time.perf_counter()
    operation()
    elapsed = time.perf_counter() - start
    gc.enable()
    return elapsed


def compare(name: str, operation: Callable[[], None], baseline: Callable[[], None], repetitions: int,
            trim: Callable[[], None], target: float | None = None) -> None:
    operation_times, baseline_times = [], []
    for _ in range(repetitions):
        baseline_times.append(timed(baseline, trim))
        operation_times.append(timed(operation, trim))
    ratio = statistics.median(operation_times) / statistics.median(baseline_times)
    verdict = "" if target is None else f"  (target <= {target}) {'ok' if ratio <= target else 'ABOVE TARGET'}"
    print(f"{name:<14} {statistics.median(operation_times) * 1e3:9.1f} ms  "
          f"baseline {statistics.median(baseline_times) * 1e3:9.1f} ms  ratio {ratio:5.2f}{verdict}", flush=True)


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("build_dir", nargs="?", default="build/release")
    parser.add_argument("--repetitions", type=int, default=5)
    arguments = parser.parse_args()
    build = Path(arguments.build_dir).resolve()
    sys.path[:0] = [str(build / "python"), str(build / "python" / "bench")]
    import _qor_package_bench as helper
    import qor_package as qp

    print(f"load average {' '.join(f'{load:.2f}' for load in os.getloadavg())}, {os.cpu_count()} CPUs, "
          f"{arguments.repetitions} repetitions", flush=True)

    package = helper.full_device_package()

    def read_package() -> None:
        app = qp.Application.read(package)
        del app

    compare("read package", read_package, lambda: helper.read_package(package), arguments.repetitions,
            helper.trim, 1.2)
    del package

    report_bytes = helper.many_steps_report()
    report = qp.ProfileReport.read(report_bytes)

    def read_report() -> None:
        read = qp.ProfileReport.read(report_bytes)
        del read

    def columns() -> None:
        result = report.columns()
        del result

    compare("read report", read_report, lambda: helper.read_report(report_bytes), arguments.repetitions,
            helper.trim)
    compare("columns", columns, lambda: helper.read_report(report_bytes), arguments.repetitions, helper.trim, 1.0)
    print(f"load average {' '.join(f'{load:.2f}' for load in os.getloadavg())} at the end")


if __name__ == "__main__":
    main()
