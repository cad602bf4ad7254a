"""Against the C++ tool: the package and report of `qor-package demo` read and written back
byte for byte, the report rebuilt from the run's output, and the report's columns."""

from __future__ import annotations

import contextlib
import mmap
import sqlite3

import numpy as np
import pytest

import qor_package as qp


def test_package_written_by_python_equals_the_tools_bytes(demo, tmp_path):
    data = demo.package.read_bytes()
    app = qp.Application.read(data)
    assert len(app.tiles) == 16
    assert app.write() == data
    assert qp.Application.read(bytearray(data)) == app
    with open(demo.package, "rb") as file, mmap.mmap(file.fileno(), 0, access=mmap.ACCESS_READ) as mapped:
        assert qp.Application.read(mapped) == app
    assert qp.Application.read_file(demo.package) == app
    app.write_file(tmp_path / "copy.qpkg")
    assert (tmp_path / "copy.qpkg").read_bytes() == data


def test_report_written_by_python_equals_the_tools_bytes(demo, tmp_path):
    data = demo.report.read_bytes()
    report = qp.ProfileReport.read_file(demo.report)
    assert report.write() == data
    report.write_file(str(tmp_path / "copy.qprof"))
    assert (tmp_path / "copy.qprof").read_bytes() == data


def test_profile_report_equals_the_tools_report(demo):
    app = qp.Application.read_file(demo.package)
    report = qp.ProfileReport.read_file(demo.report)
    assert app.profile_report(demo.run_output.read_bytes(), report.clock_hz) == report
    assert app.profile_report(np.frombuffer(demo.run_output.read_bytes(), dtype=np.uint32), report.clock_hz) == report


def test_tile_image_lays_out_the_segments(demo):
    app = qp.Application.read_file(demo.package)
    tile = app.tiles[0]
    image = app.tile_image(tile.physical_tile)
    base = min(segment.address for segment in tile.segments)
    for segment in tile.segments:
        start = segment.address - base
        assert image[start:start + len(segment.data)] == segment.data
        zeros = segment.memory_size - len(segment.data)
        assert image[start + len(segment.data):start + segment.memory_size] == bytes(zeros)


def test_columns_hold_every_sample_in_order(demo):
    report = qp.ProfileReport.read_file(demo.report)
    columns = report.columns()
    assert list(columns) == ["tile", "position", "local_index", "phase", "epoch", "operation", "kind", "kernel",
                             "exchange_event_cycles", "start_cycle", "end_cycle", "cycles", "start_us", "duration_us"]
    rows = [(profile.physical_tile, position, sample)
            for profile in report.tiles for position, sample in enumerate(profile.samples)]
    assert len(rows) > 100 and all(len(column) == len(rows) for column in columns.values())
    for name in ("tile", "position", "local_index", "phase", "epoch", "exchange_event_cycles", "start_cycle",
                 "end_cycle", "cycles"):
        assert columns[name].dtype == np.uint32, name
    for name in ("kind", "operation", "kernel"):
        assert columns[name].dtype == object, name
    expected = {
        "tile": [tile for tile, _, _ in rows],
        "position": [position for _, position, _ in rows],
        "local_index": [sample.step.local_index for _, _, sample in rows],
        "kind": [sample.step.kind.name for _, _, sample in rows],
        "operation": [sample.step.operation for _, _, sample in rows],
        "kernel": [sample.step.kernel for _, _, sample in rows],
        "phase": [sample.step.phase for _, _, sample in rows],
        "epoch": [sample.step.epoch for _, _, sample in rows],
        "exchange_event_cycles": [sample.step.exchange_event_cycles for _, _, sample in rows],
        "start_cycle": [sample.start_cycle for _, _, sample in rows],
        "end_cycle": [sample.end_cycle for _, _, sample in rows],
        "cycles": [(sample.end_cycle - sample.start_cycle) % 2**32 for _, _, sample in rows],
    }
    for name, values in expected.items():
        assert columns[name].tolist() == values, name


def test_columns_are_those_of_the_sqlite_export(demo, tmp_path):
    database = tmp_path / "run.db"
    report = qp.ProfileReport.read_file(demo.report)
    report.write_sqlite(database)
    with contextlib.closing(sqlite3.connect(database)) as db:
        cursor = db.execute("SELECT * FROM samples ORDER BY rowid")
        names = [description[0] for description in cursor.description]
        rows = cursor.fetchall()
    columns = report.columns()
    assert list(columns) == names
    # (start_us is compared with the trace's placement of the steps, in test_views.)
    for index, name in enumerate(names):
        if name != "start_us":
            assert columns[name].tolist() == [row[index] for row in rows], name


def test_cycles_wrap_modulo_2_to_the_32():
    step = qp.ProfileStep()
    report = qp.ProfileReport(tiles=[qp.TileProfile(physical_tile=7, samples=[
        qp.CycleSample(step=step, start_cycle=0xFFFFFFF0, end_cycle=0x10),
        qp.CycleSample(step=step, start_cycle=5, end_cycle=5)])])
    assert report.columns()["cycles"].tolist() == [0x20, 0]
    assert {name: len(column) for name, column in qp.ProfileReport().columns().items()} == dict.fromkeys(
        report.columns(), 0)


def test_columns_make_a_data_frame(demo):
    pandas = pytest.importorskip("pandas")
    report = qp.ProfileReport.read_file(demo.report)
    frame = pandas.DataFrame(report.columns())
    per_operation = frame.groupby("operation")["cycles"].sum()
    total = sum((sample.end_cycle - sample.start_cycle) % 2**32 for tile in report.tiles for sample in tile.samples)
    assert int(per_operation.sum()) == total
