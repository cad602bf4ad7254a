"""The analyses of a full device's profile report, as whole processes, against their targets:
every figure's operation and baseline run in the same interleaved rounds (page cache warm),
medians of CPU time (user + system, from wait4), wall time and peak resident memory.

    python3 bench/report_targets.py ROUNDS TOOL EXPORT REPORT OTHER_REPORT DATABASE EMPTY_REPORT PACKAGE RUN_OUTPUT

TOOL is qor-package, EXPORT qor_package_bench_export (the writing cost of an export with the
report already in memory, which it prints as cpu_seconds=S). REPORT and OTHER_REPORT are two
reports of the same device (compare), DATABASE is REPORT's SQLite export, EMPTY_REPORT the
report of 10^7 empty samples, PACKAGE and RUN_OUTPUT what REPORT was made from. Outputs go to
a temporary directory beside DATABASE and are removed. Prints a Markdown table; used by
scripts/bench_reports.sh.
"""

import os
import shlex
import statistics
import sys
import tempfile
import time

MIB = 1 << 20
GROUP_BY = ("SELECT operation, count(*), sum(cycles), min(cycles), max(cycles), avg(cycles) "
            "FROM samples GROUP BY operation")


def run(command):
    """CPU seconds, wall seconds and peak MiB of one process; stdout kept for in-process figures."""
    start = time.monotonic()
    read_end, write_end = os.pipe()
    pid = os.fork()
    if pid == 0:
        os.close(read_end)
        os.dup2(write_end, 1)
        try:
            os.execvp(command[0], command)
        finally:
            os._exit(127)
    os.close(write_end)
    with os.fdopen(read_end, "rb") as out:
        text = out.read()
    _, status, usage = os.wait4(pid, 0)
    wall = time.monotonic() - start
    if os.waitstatus_to_exitcode(status) != 0:
        sys.exit(f"report_targets: {shlex.join(command)} failed with status {os.waitstatus_to_exitcode(status)}")
    cpu = usage.ru_utime + usage.ru_stime
    for line in text.decode(errors="replace").splitlines():
        if line.startswith("cpu_seconds="):
            cpu = float(line.partition("=")[2])  # the figure the program timed itself
    return cpu, wall, usage.ru_maxrss / 1024


def main(argv):
    rounds = int(argv[0])
    tool, export, report, other, database, empty, package, run_output = argv[1:9]
    scratch = tempfile.mkdtemp(prefix="report_targets.", dir=os.path.dirname(os.path.abspath(database)))
    out = lambda name: os.path.join(scratch, name)  # noqa: E731
    commands = {
        "sqlite3 GROUP BY": ["sqlite3", database, GROUP_BY],
        "stats": [tool, "stats", report],
        "stats --by kernel": [tool, "stats", "--by", "kernel", report],
        "stats --by tile": [tool, "stats", "--by", "tile", report],
        "compare": [tool, "compare", report, other],
        "report --chrome-trace x.json": [tool, "report", "--chrome-trace", out("x.json"), report],
        "writing x.json": [export, report, "json", out("w.json")],
        "report --chrome-trace x.json.gz": [tool, "report", "--chrome-trace", out("x.json.gz"), report],
        "writing x.json.gz": [export, report, "json.gz", out("w.json.gz")],
        "report --sqlite": [tool, "report", "--sqlite", out("x.db"), report],
        "writing the database": [export, report, "sqlite", out("w.db")],
        "profile": [tool, "profile", package, run_output, "--clock-hz", "1330000000", "-o", out("p.qprof")],
        "stats of 10^7 empty samples": [tool, "stats", empty],
    }
    samples = {name: [] for name in commands}
    try:
        for _ in range(rounds):
            for name, command in commands.items():
                samples[name].append(run(command))
                for leftover in os.listdir(scratch):
                    os.remove(os.path.join(scratch, leftover))
    finally:
        for leftover in os.listdir(scratch):
            os.remove(os.path.join(scratch, leftover))
        os.rmdir(scratch)

    cpu = {name: statistics.median(s[0] for s in samples[name]) for name in commands}
    wall = {name: statistics.median(s[1] for s in samples[name]) for name in commands}
    peak = {name: max(s[2] for s in samples[name]) for name in commands}
    report_mib = os.path.getsize(report) / MIB

    def verdict(value, limit):
        return f"{value:.3f} <= {limit:.3f}: {'met' if value <= limit else 'MISSED'}"

    checks = {
        "stats": [verdict(cpu["stats"] / cpu["sqlite3 GROUP BY"], 0.1) + " (CPU / GROUP BY)",
                  verdict(peak["stats"], 100) + " (MiB)"],
        "stats --by kernel": [verdict(cpu["stats --by kernel"] / cpu["sqlite3 GROUP BY"], 0.1) + " (CPU / GROUP BY)",
                              verdict(peak["stats --by kernel"], 100) + " (MiB)"],
        "stats --by tile": [verdict(cpu["stats --by tile"] / cpu["sqlite3 GROUP BY"], 0.1) + " (CPU / GROUP BY)",
                            verdict(peak["stats --by tile"], 100) + " (MiB)"],
        "compare": [verdict(cpu["compare"] / cpu["stats"], 2.0) + " (CPU / stats)"],
        "profile": [verdict(peak["profile"] / report_mib, 1.5) + " (peak / report file)"],
        "stats of 10^7 empty samples": [verdict(peak["stats of 10^7 empty samples"], 100) + " (MiB)"],
    }
    for command, writing in (("report --chrome-trace x.json", "writing x.json"),
                             ("report --chrome-trace x.json.gz", "writing x.json.gz"),
                             ("report --sqlite", "writing the database")):
        limit = cpu[writing] + 0.2 * cpu["stats"]
        checks[command] = [verdict(cpu[command], limit) + " (CPU s, writing + 0.2 x stats)",
                           verdict(peak[command], 100) + " (MiB)"]

    print(f"report {report_mib:.0f} MiB; {rounds} rounds; medians; peak is the largest of the rounds")
    print()
    print("| command | CPU s | wall s | peak MiB | target |")
    print("|---|---:|---:|---:|---|")
    for name in commands:
        print(f"| {name} | {cpu[name]:.3f} | {wall[name]:.3f} | {peak[name]:.1f} | {'; '.join(checks.get(name, []))} |")


if __name__ == "__main__":
    main(sys.argv[1:])
