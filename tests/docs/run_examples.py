#!/usr/bin/python3
"""Runs the examples of a Markdown document that are marked for it and checks their output.

    run_examples.py [--tool-dir DIR] [--python-path DIR] --work DIR DOCUMENT

docs/cli.md ("Examples in these documents are tested") gives the convention: a block fenced
as ```sh doctest holds `$ ` commands (continued by `> ` lines), each followed by what it prints
(standard output and standard error together, then `[N]` when it exits with N other than 0); a
line `...` stands for any number of lines. A ```pycon doctest block is Python's doctest form.
The blocks of one document run in order in one empty directory (`--work`, made anew). Exit
status 0 when every example printed what the document says, 1 otherwise, 2 on a bad call.
"""

import argparse
import difflib
import doctest
import os
import re
import shutil
import subprocess
import sys

FENCE = re.compile(r"^(?P<indent> {0,3})(?P<fence>`{3,}|~{3,})(?P<info>.*)$")
COMMAND_SECONDS = 300


class Block:
    def __init__(self, kind, line, text):
        self.kind = kind  # "sh" or "pycon"
        self.line = line  # the line of the opening fence, from 1
        self.text = text


def marked_blocks(markdown):
    """The fenced blocks whose info string is `sh doctest` or `pycon doctest`, in order. A
    fence closes only at a fence of its own character at least as long, so an example of the
    convention inside a longer fence is not run."""
    blocks, lines = [], markdown.split("\n")
    index = 0
    while index < len(lines):
        opening = FENCE.match(lines[index])
        if not opening:
            index += 1
            continue
        fence, info = opening.group("fence"), opening.group("info").split()
        body, end = [], index + 1
        while end < len(lines):
            closing = FENCE.match(lines[end])
            if closing and closing.group("fence")[0] == fence[0] and len(closing.group("fence")) >= len(fence) \
                    and not closing.group("info").strip():
                break
            body.append(lines[end])
            end += 1
        if info in (["sh", "doctest"], ["pycon", "doctest"]):
            blocks.append(Block(info[0], index + 1, "\n".join(body)))
        index = end + 1
    return blocks


def commands_of(block):
    """(line, command, expected output lines) for each `$ ` command of a shell block."""
    commands = []
    for offset, line in enumerate(block.text.split("\n")):
        if line.startswith("$ "):
            commands.append([block.line + 1 + offset, line[2:], []])
        elif line.startswith("> ") and commands and not commands[-1][2]:
            commands[-1][1] += "\n" + line[2:]
        elif commands:
            commands[-1][2].append(line)
        elif line.strip():
            raise ValueError(f"line {block.line + 1 + offset}: output before the first `$ ` command")
    return commands


def trimmed(lines):
    lines = [line.rstrip() for line in lines]
    while lines and not lines[-1]:
        lines.pop()
    return lines


def matches(expected, actual):
    """Whether actual equals expected, where a line `...` of expected takes any run of lines."""
    reachable = {0}  # positions in actual that expected[:e] can end at
    for line in expected:
        if line == "...":
            reachable = set(range(min(reachable), len(actual) + 1)) if reachable else set()
        else:
            reachable = {at + 1 for at in reachable if at < len(actual) and actual[at] == line}
        if not reachable:
            return False
    return len(actual) in reachable


def run_shell(block, environment, work, name, report):
    failures = 0
    for line, command, expected in commands_of(block):
        done = subprocess.run(["bash", "-c", command], cwd=work, env=environment, stdin=subprocess.DEVNULL,
                              stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=COMMAND_SECONDS)
        actual = trimmed(done.stdout.decode("utf-8", "replace").split("\n"))
        if done.returncode != 0:
            actual.append(f"[{done.returncode}]")
        expected = trimmed(expected)
        if not matches(expected, actual):
            failures += 1
            report(f"{name}:{line}: $ {command}\n" + "\n".join(
                difflib.unified_diff(expected, actual, "the document", "the command", lineterm="")))
    return failures


def run_python(block, namespace, name, report):
    test = doctest.DocTestParser().get_doctest(block.text, namespace, f"{name}:{block.line}", name, block.line)
    output = []
    runner = doctest.DocTestRunner(optionflags=doctest.ELLIPSIS)
    runner.run(test, out=output.append, clear_globs=False)
    namespace.update(test.globs)  # (get_doctest works on a copy) for the blocks after this one
    if runner.failures:
        report("".join(output).rstrip())
    return runner.failures


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--tool-dir", help="directory of the qor-package binary, put first on PATH")
    parser.add_argument("--python-path", help="directory of the built qor_package module")
    parser.add_argument("--work", required=True, help="directory to run in, made anew")
    parser.add_argument("document")
    arguments = parser.parse_args()

    with open(arguments.document, encoding="utf-8") as file:
        blocks = marked_blocks(file.read())
    name = os.path.basename(arguments.document)
    shutil.rmtree(arguments.work, ignore_errors=True)
    os.makedirs(arguments.work)
    work = os.path.abspath(arguments.work)

    path = ["/usr/bin", "/bin"]
    if arguments.tool_dir:
        path.insert(0, os.path.abspath(arguments.tool_dir))
    environment = {"PATH": ":".join(path), "HOME": os.environ.get("HOME", work), "LC_ALL": "C.UTF-8",
                   "TZ": "UTC", "NO_COLOR": "1", "PYTHONDONTWRITEBYTECODE": "1"}
    if arguments.python_path:
        environment["PYTHONPATH"] = os.path.abspath(arguments.python_path)
        sys.path.insert(0, environment["PYTHONPATH"])
    os.environ.update(environment)
    os.environ.pop("COLUMNS", None)
    os.chdir(work)

    failures, skipped, namespace = 0, 0, {"__name__": "__doc__"}
    for block in blocks:
        if block.kind == "sh":
            failures += run_shell(block, environment, work, name, print)
        elif arguments.python_path:
            failures += run_python(block, namespace, name, print)
        else:
            skipped += 1
    ran = len(blocks) - skipped
    print(f"{name}: {ran} blocks run, {failures} examples failed" +
          (f", {skipped} Python blocks skipped (no Python module in this build)" if skipped else ""))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
