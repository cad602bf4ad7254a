"""Runs commands as whole processes in interleaved rounds and prints their medians beside a
baseline's: CPU time (user + system), wall time and peak resident memory, from wait4's
resource usage (microsecond resolution).

    python3 bench/tool_runs.py ROUNDS NAME=COMMAND... [--target NAME=RATIO...]

Each COMMAND is split as a shell would split it; its standard output goes to /dev/null. The
first NAME is the baseline every ratio is taken against; a target is a CPU-time ratio. Used
by scripts/bench_tool.sh.
"""

import os
import shlex
import statistics
import sys
import time


def run(command):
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
    if os.waitstatus_to_exitcode(status) != 0:
        sys.exit(f"tool_runs: {' '.join(command)} failed with status {os.waitstatus_to_exitcode(status)}")
    return usage.ru_utime + usage.ru_stime, wall, usage.ru_maxrss / 1024


def main(argv):
    rounds = int(argv[0])
    rest = argv[1:]
    split = rest.index("--target") if "--target" in rest else len(rest)
    commands = {name: shlex.split(command) for name, _, command in (arg.partition("=") for arg in rest[:split])}
    targets = {name: float(ratio) for name, _, ratio in (arg.partition("=") for arg in rest[split + 1:])}
    names = list(commands)
    samples = {name: [] for name in names}
    for _ in range(rounds):
        for name in names:
            samples[name].append(run(commands[name]))

    medians = {name: [statistics.median(column) for column in zip(*samples[name])] for name in names}
    base_cpu, base_wall, _ = medians[names[0]]
    print(f"{'command':<24} {'cpu s':>8} {'wall s':>8} {'peak MiB':>9} {'cpu/' + names[0]:>10} "
          f"{'wall/' + names[0]:>10} {'target':>8}  ")
    for name in names:
        cpu, wall, peak = medians[name]
        target = targets.get(name)
        verdict = "" if target is None else ("met" if cpu / base_cpu <= target else "MISSED")
        print(f"{name:<24} {cpu:8.3f} {wall:8.3f} {peak:9.1f} {cpu / base_cpu:9.2f}x {wall / base_wall:9.2f}x "
              f"{'-' if target is None else '<=%.2f' % target:>8}  {verdict}")


if __name__ == "__main__":
    main(sys.argv[1:])
