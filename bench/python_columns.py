"""The samples of a profile report as columns in Python: ProfileReportView.map_file(REPORT).columns()
beside what a notebook would do without it, pandas.read_sql of the same columns from the SQLite
export of the same report (`qor-package report --sqlite DB REPORT`).

    /usr/bin/python3 bench/python_columns.py REPORT DB [--rounds N] [--build BUILD_DIR]

Each measurement is a fresh interpreter that imports pandas, sqlite3 and qor_package (so both
pay the same imports, which are not timed), then times the one operation: CPU time (user +
system of the process, all threads) and wall time, and reports its peak resident memory. The
two operations alternate for N rounds (default 5), page cache warm; the figures are medians,
the ratio is columns' CPU time over read_sql's. BUILD_DIR (default build/release) holds the
built module (BUILD_DIR/python).

The full device's report: with the bench preset's qor_package_bench_workload,
    qor_package_bench_workload many_steps steps.qpkg
    qor_package_bench_workload many_steps_output steps.bin
    qor-package profile steps.qpkg steps.bin --clock-hz 1000000000 -o steps.qprof
    qor-package report --sqlite steps.db steps.qprof
"""

from __future__ import annotations

import argparse
import json
import os
import resource
import statistics
import subprocess
import sys
import time
from pathlib import Path

QUERY = "SELECT tile, position, operation, kernel, kind, cycles FROM samples"


def measure(operation: str, report: str, database: str) -> dict[str, float]:
    """Runs in the child: one operation, timed."""
    import contextlib
    import sqlite3

    import pandas

    import qor_package as qp

    def columns() -> int:
        return len(qp.ProfileReportView.map_file(report).columns()["tile"])

    def read_sql() -> int:
        with contextlib.closing(sqlite3.connect(database)) as connection:
            return len(pandas.read_sql(QUERY, connection))

    run = {"columns": columns, "read_sql": read_sql}[operation]
    cpu_start, wall_start = time.process_time(), time.perf_counter()
    rows = run()
    cpu, wall = time.process_time() - cpu_start, time.perf_counter() - wall_start
    peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024
    return {"cpu": cpu, "wall": wall, "peak_mib": peak, "rows": rows}


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("report")
    parser.add_argument("database")
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--build", default="build/release")
    parser.add_argument("--child", help=argparse.SUPPRESS)
    arguments = parser.parse_args()
    if arguments.child:
        print(json.dumps(measure(arguments.child, arguments.report, arguments.database)))
        return

    environment = dict(os.environ, PYTHONPATH=str(Path(arguments.build, "python").resolve()))
    samples: dict[str, list[dict[str, float]]] = {"read_sql": [], "columns": []}
    for _ in range(arguments.rounds):
        for operation, results in samples.items():
            child = subprocess.run([sys.executable, __file__, arguments.report, arguments.database,
                                    "--child", operation], env=environment, check=True, capture_output=True,
                                   text=True)
            results.append(json.loads(child.stdout))
    rows = {result["rows"] for results in samples.values() for result in results}
    if len(rows) != 1:
        sys.exit(f"python_columns: the operations gave different row counts: {sorted(rows)}")
    print(f"{time.strftime('%Y-%m-%d %H:%M UTC', time.gmtime())}, load average "
          f"{' '.join(f'{load:.2f}' for load in os.getloadavg())}, {arguments.rounds} rounds, {rows.pop()} rows")
    medians = {operation: {key: statistics.median(result[key] for result in results)
                           for key in ("cpu", "wall", "peak_mib")}
               for operation, results in samples.items()}
    base = medians["read_sql"]
    print(f"{'operation':<46} {'cpu s':>7} {'wall s':>7} {'peak MiB':>9} {'cpu ratio':>9}")
    names = {"read_sql": f"pandas.read_sql({QUERY!r:.24}...)", "columns": "ProfileReportView.map_file().columns()"}
    for operation, median in medians.items():
        print(f"{names[operation]:<46} {median['cpu']:7.3f} {median['wall']:7.3f} {median['peak_mib']:9.1f} "
              f"{median['cpu'] / base['cpu']:8.3f}x")
    ratio = medians["columns"]["cpu"] / base["cpu"]
    print(f"target: columns <= 0.10x read_sql: {'met' if ratio <= 0.1 else 'MISSED'} ({ratio:.3f}x)")


if __name__ == "__main__":
    main()
