"""Runs commands as whole processes in interleaved rounds and prints their medians beside a
baseline's: CPU time (user + system), wall time and peak resident memory, from wait4's
resource usage (microsecond resolution).

    python3 bench/tool_runs.py ROUNDS [--accept STATUS] NAME=COMMAND... [--target NAME=RATIO...]
                               [--wall-target NAME=RATIO...]

Each COMMAND is split as a shell would split it; its standard output goes to /dev/null. The
first NAME is the baseline every ratio is taken against; a target is a CPU-time ratio, a wall
target one of wall time (for commands that use several cores). A command that exits with a
status other than 0 (or STATUS: diff's 1 for packages that differ) stops the run. Used by
scripts/bench_tool.sh and scripts/bench_packages.sh.
"""

import os
import shlex
import statistics
import sys
import time


def run(command, accepted):
    start = time.monotonic()
    with open(os.devnull, "wb") as devnull:
        pid = os.fork()
        if pid == 0:
            os.dup2(devnull.fileno(), 1)
            try:
                os.execvp(command[0], command)
            finally:
                os._exit(127)
        _, status, usage = os.wait4(pid, 0)
    wall = time.monotonic() - start
    if os.waitstatus_to_exitcode(status) not in accepted:
        sys.exit(f"tool_runs: {' '.join(command)} failed with status {os.waitstatus_to_exitcode(status)}")
    return usage.ru_utime + usage.ru_stime, wall, usage.ru_maxrss / 1024


def main(argv):
    rounds = int(argv[0])
    rest = argv[1:]
    accepted = {0}
    if rest[:1] == ["--accept"]:
        accepted.add(int(rest[1]))
        rest = rest[2:]
    flags = [i for i, arg in enumerate(rest) if arg in ("--target", "--wall-target")]
    split = flags[0] if flags else len(rest)
    commands = {name: shlex.split(command) for name, _, command in (arg.partition("=") for arg in rest[:split])}
    targets = {}  # name -> (ratio, whether of wall time)
    wall = False
    for arg in rest[split:]:
        if arg in ("--target", "--wall-target"):
            wall = arg == "--wall-target"
            continue
        name, _, ratio = arg.partition("=")
        targets[name] = (float(ratio), wall)
    names = list(commands)
    samples = {name: [] for name in names}
    for _ in range(rounds):
        for name in names:
            samples[name].append(run(commands[name], accepted))

    medians = {name: [statistics.median(column) for column in zip(*samples[name])] for name in names}
    base_cpu, base_wall, _ = medians[names[0]]
    print(f"{'command':<24} {'cpu s':>8} {'wall s':>8} {'peak MiB':>9} {'cpu/' + names[0]:>10} "
          f"{'wall/' + names[0]:>10} {'target':>12}  ")
    for name in names:
        cpu, wall, peak = medians[name]
        target = targets.get(name)
        verdict = ""
        shown = "-"
        if target is not None:
            ratio = wall / base_wall if target[1] else cpu / base_cpu
            verdict = "met" if ratio <= target[0] else "MISSED"
            shown = ("wall" if target[1] else "") + "<=%.2f" % target[0]
        print(f"{name:<24} {cpu:8.3f} {wall:8.3f} {peak:9.1f} {cpu / base_cpu:9.2f}x {wall / base_wall:9.2f}x "
              f"{shown:>12}  {verdict}")


if __name__ == "__main__":
    main(sys.argv[1:])
