"""The doc test's runner: a wrong output or exit status fails, `...` and `[N]` mean what
docs/cli.md says, and a fenced example of the convention is not run."""

import pathlib
import subprocess
import sys

import pytest

RUNNER = pathlib.Path(__file__).with_name("run_examples.py")


def run(tmp_path, markdown):
    document = tmp_path / "doc.md"
    document.write_text(markdown)
    done = subprocess.run([sys.executable, RUNNER, "--work", tmp_path / "work", document],
                          capture_output=True, text=True)
    return done.returncode, done.stdout


@pytest.mark.parametrize("block, passes", [
    ("$ echo one; echo two\none\ntwo", True),
    ("$ echo one; echo two\none\nthree", False),
    ("$ echo one; echo two\none", False),                        # a line missing
    ("$ echo error >&2\nerror", True),                           # stderr is shown
    ("$ false\n[1]", True),
    ("$ false", False),                                          # a failure must be shown
    ("$ true\n[1]", False),
    ("$ seq 5\n1\n...\n5", True),
    ("$ seq 2\n1\n...\n2", True),                                # ... takes no line too
    ("$ seq 5\n...\n4", False),                                  # ... does not end a match early
    ("$ echo 'a  '\na", True),                                   # trailing spaces ignored
    ("$ echo a &&\n> echo b\na\nb", True),                       # a continued command
    ("$ echo made > f\n$ cat f\nmade", True),                    # one directory for the document
    ("$ echo $COLUMNS-$LC_ALL-$NO_COLOR\n-C.UTF-8-1", True),
])
def test_a_shell_block(tmp_path, block, passes):
    status, output = run(tmp_path, f"text\n\n```sh doctest\n{block}\n```\n")
    assert (status == 0) == passes, output


def test_only_marked_blocks_run_and_files_carry_over(tmp_path):
    markdown = ("```sh\n$ false\n```\n\n"
                "````\n```sh doctest\n$ false\n```\n````\n\n"
                "```sh doctest\n$ echo kept > kept.txt\n```\n\nThen:\n\n"
                "```sh doctest\n$ cat kept.txt\nkept\n```\n")
    status, output = run(tmp_path, markdown)
    assert status == 0, output
    assert "2 blocks run, 0 examples failed" in output


def test_a_failure_names_the_line_and_shows_both_sides(tmp_path):
    status, output = run(tmp_path, "# title\n\n```sh doctest\n$ echo actual\nexpected\n```\n")
    assert status == 1
    assert "doc.md:4: $ echo actual" in output
    assert "-expected" in output and "+actual" in output


def test_python_blocks_share_their_names(tmp_path):
    markdown = ("```pycon doctest\n>>> x = 40\n```\n\n"
                "```pycon doctest\n>>> x + 2\n42\n>>> list(range(9))\n[0, 1, ...]\n```\n")
    document = tmp_path / "doc.md"
    document.write_text(markdown)
    done = subprocess.run([sys.executable, RUNNER, "--python-path", tmp_path, "--work", tmp_path / "work", document],
                          capture_output=True, text=True)
    assert done.returncode == 0, done.stdout
    document.write_text(markdown.replace("42", "43"))
    done = subprocess.run([sys.executable, RUNNER, "--python-path", tmp_path, "--work", tmp_path / "work", document],
                          capture_output=True, text=True)
    assert done.returncode == 1
