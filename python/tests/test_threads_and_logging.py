"""Operations on several threads at once (they run without the GIL), and the library's log
events in Python's logging."""

from __future__ import annotations

import logging
import os
import signal
import subprocess
import sys
import threading
import time
from concurrent.futures import ThreadPoolExecutor

import pytest

import qor_package as qp
from conftest import small_app


class Collect(logging.Handler):
    def __init__(self) -> None:
        super().__init__(level=1)
        self.records: list[logging.LogRecord] = []

    def emit(self, record: logging.LogRecord) -> None:
        self.records.append(record)


@pytest.fixture
def events():
    """The records the logger "qor_package" receives while a test runs (at every level)."""
    logger = logging.getLogger("qor_package")
    handler = Collect()
    logger.addHandler(handler)
    level = logger.level
    logger.setLevel(1)
    try:
        yield handler.records
    finally:
        qp.disable_logging()
        logger.removeHandler(handler)
        logger.setLevel(level)


def test_threads_read_validate_and_build_reports_at_once(demo):
    data = demo.package.read_bytes()
    run_output = demo.run_output.read_bytes()
    expected_app = qp.Application.read(data)
    expected_report = qp.ProfileReport.read_file(demo.report)

    def work(i: int) -> bool:
        app = qp.Application.read(data)
        app.validate()
        return (app == expected_app and app.write() == data
                and expected_app.profile_report(run_output, expected_report.clock_hz) == expected_report)

    with ThreadPoolExecutor(max_workers=8) as pool:
        assert all(pool.map(work, range(64)))


def test_records_change_safely_while_other_threads_read_them(app):
    # Large segments, so that a write reads for a while, and a changer that replaces them (and
    # frees the old ones) meanwhile: every write sees one whole version or the other.
    versions = [[qp.TileImage(physical_tile=tile, segments=[qp.Segment(address=0x4C000, memory_size=0x90000,
                                                                       data=bytes([fill]) * 0x90000)])
                 for tile in range(3, 7)]
                for fill in (1, 2)]
    app.tiles = versions[0]
    stop = threading.Event()

    def change() -> int:
        changes = 0
        while not stop.is_set():
            changes += 1
            app.tiles = versions[changes % 2]
        return changes

    def write_and_read() -> bool:
        return all(qp.Application.read(app.write()).tiles in versions for _ in range(10))

    with ThreadPoolExecutor(max_workers=3) as pool:
        changer = pool.submit(change)
        writers = [pool.submit(write_and_read) for _ in range(2)]
        assert all(writer.result() for writer in writers)
        stop.set()
        assert changer.result() > 0


def test_a_child_forked_while_an_operation_runs_can_change_records(events):
    # A log handler runs inside the operation that logs, which holds the records' lock without
    # the GIL meanwhile: the main thread forks while the handler waits.
    inside, release = threading.Event(), threading.Event()
    parent = os.getpid()

    class Hold(logging.Handler):
        def emit(self, record: logging.LogRecord) -> None:
            if os.getpid() == parent and not inside.is_set():
                inside.set()
                release.wait(30)

    logger = logging.getLogger("qor_package")
    handler = Hold()
    logger.addHandler(handler)
    data = small_app().write()
    try:
        qp.enable_logging()
        reader = threading.Thread(target=qp.Application.read, args=(data,))
        reader.start()
        assert inside.wait(30)
        pid = os.fork()
        if pid == 0:
            status = 1
            try:
                app = small_app()
                app.compiler_version = "changed in the child"
                status = 0 if qp.Application.read(app.write()).compiler_version == "changed in the child" else 1
            finally:
                os._exit(status)
        deadline = time.monotonic() + 10
        while (waited := os.waitpid(pid, os.WNOHANG)) == (0, 0) and time.monotonic() < deadline:
            time.sleep(0.01)
        if waited == (0, 0):
            os.kill(pid, signal.SIGKILL)
            os.waitpid(pid, 0)
        assert waited[0] == pid and os.waitstatus_to_exitcode(waited[1]) == 0, "the child hung or failed"
    finally:
        release.set()
        qp.disable_logging()
        logger.removeHandler(handler)
    reader.join()


def test_no_events_until_logging_is_enabled(events, demo):
    qp.Application.read_file(demo.package)
    assert events == []


def test_events_become_log_records(events, demo):
    qp.enable_logging()
    app = qp.Application.read_file(demo.package)
    tile = app.tiles[0].physical_tile
    image = app.tile_image(tile)
    qp.disable_logging()
    qp.Application.read_file(demo.package)

    assert [(record.levelno, record.getMessage()) for record in events] == [
        (logging.INFO, "reading application package"),
        (logging.INFO, f"application package read tiles=16 compiler={app.compiler_version!r}"),
        (5, f"reconstructing tile image physical_tile={tile} load_base='0x4c000' image_bytes={len(image)}"),
    ]
    read = events[1]
    assert read.name == "qor_package"
    assert read.fields == {"tiles": 16, "compiler": app.compiler_version}
    assert read.pathname.endswith("package_reader.cpp") and read.lineno > 0


def test_events_from_many_threads_all_arrive(events, demo):
    qp.enable_logging()
    data = demo.package.read_bytes()
    with ThreadPoolExecutor(max_workers=4) as pool:
        list(pool.map(lambda _: qp.Application.read(data), range(40)))
    assert sum(record.getMessage() == "reading application package" for record in events) == 40


def test_a_handler_may_run_operations_but_not_change_records(events, monkeypatch):
    unraisable = []
    monkeypatch.setattr(sys, "unraisablehook", unraisable.append)
    app = small_app()

    def change_the_application(record: logging.LogRecord) -> bool:
        app.validate()  # another operation runs
        app.compiler_version = "changed"  # refused: the write is reading the application
        return True

    logger = logging.getLogger("qor_package")
    logger.addFilter(change_the_application)
    try:
        qp.enable_logging()
        data = app.write()
    finally:
        logger.removeFilter(change_the_application)
    assert qp.Application.read(data) == small_app()
    assert unraisable and all(isinstance(hook.exc_value, RuntimeError) for hook in unraisable)
    assert "cannot be changed from a log handler" in str(unraisable[0].exc_value)


def test_first_columns_from_many_threads_at_once(demo):
    """The process's first columns() on 8 threads at once: numpy's C API is imported with no lock
    held, so none waits for ever on another (a fresh interpreter, so that columns() is the first)."""
    code = (
        "import sys, threading\n"
        "import qor_package as qp\n"
        "view = qp.ProfileReportView.map_file(sys.argv[1])\n"
        "barrier = threading.Barrier(8)\n"
        "rows = []\n"
        "def first_columns():\n"
        "    barrier.wait()\n"
        "    rows.append(len(view.columns()['tile']))\n"
        "threads = [threading.Thread(target=first_columns) for _ in range(8)]\n"
        "for thread in threads: thread.start()\n"
        "for thread in threads: thread.join()\n"
        "assert len(set(rows)) == 1 and len(rows) == 8, rows\n"
    )
    for _ in range(3):
        finished = subprocess.run([sys.executable, "-c", code, str(demo.report)], timeout=30, capture_output=True,
                                  text=True)
        assert finished.returncode == 0, finished.stderr
