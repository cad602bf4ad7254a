"""ProfileReportView and PackageView: the same results as the owned records read from the same
bytes, the placement of steps in time, the lifetime of what a view reads, and their errors."""

from __future__ import annotations

import gc
import gzip
import json
import math
import subprocess
import sys
import time

import numpy as np
import pytest

import qor_package as qp


def report_views(path):
    """A report file as each kind of view: mapped, read from bytes, read at an odd address."""
    data = path.read_bytes()
    return {"mapped": qp.ProfileReportView.map_file(path), "bytes": qp.ProfileReportView.read(data),
            "unaligned": qp.ProfileReportView.read(memoryview(b"x" + data)[1:])}


def assert_same_columns(actual, expected):
    assert list(actual) == list(expected)
    for name, column in expected.items():
        assert actual[name].dtype == column.dtype, name
        if column.dtype == np.float64:
            np.testing.assert_array_equal(actual[name], column, err_msg=name)  # NaN equals NaN here
        else:
            assert actual[name].tolist() == column.tolist(), name


def test_a_report_view_gives_what_the_owned_report_gives(demo):
    report = qp.ProfileReport.read_file(demo.report)
    other = qp.ProfileReport(clock_hz=report.clock_hz, tiles=report.tiles[1:])
    other_path = demo.report.parent / "other.qprof"
    other.write_file(other_path)
    for name, view in report_views(demo.report).items():
        assert view.clock_hz == report.clock_hz, name
        assert view.tiles == [tile.physical_tile for tile in report.tiles], name
        assert view.to_report() == report, name
        assert_same_columns(view.columns(), report.columns())
        for by in qp.GroupBy:
            assert view.summarize(by) == report.summarize(by), (name, by)
        assert view.summarize("tile", tiles={3, 1}) == report.summarize("tile", tiles=[1, 3]), name
        for by in qp.BalanceBy:
            assert view.balance(by) == report.balance(by), (name, by)
        assert view.balance(tiles={3, 1}) == report.balance(tiles=[1, 3]), name
        other_view = qp.ProfileReportView.map_file(other_path)
        assert qp.compare_reports(view, other_view, "kernel") == qp.compare_reports(report, other, "kernel")
    with pytest.raises(TypeError):
        qp.compare_reports(report, other_view)  # both of one form


def test_analyses_of_a_view_raise_as_those_of_the_report(demo):
    report = qp.ProfileReport.read_file(demo.report)
    view = qp.ProfileReportView.map_file(demo.report)
    with pytest.raises(qp.InvalidError, match="^tiles not in the report: 999-1000$"):
        view.summarize(tiles=[3, 1000, 999])
    with pytest.raises(ValueError, match="^by: 'cycles' is not one of"):
        view.summarize(by="cycles")
    twice = qp.ProfileReport(clock_hz=report.clock_hz, tiles=report.tiles + report.tiles[2:3])
    twice_view = qp.ProfileReportView.read(twice.write())
    message = f"^duplicate physical tile {report.tiles[2].physical_tile} in profile report$"
    with pytest.raises(qp.InvalidError, match=message):
        twice_view.summarize()
    with pytest.raises(qp.InvalidError, match=message):
        qp.compare_reports(view, twice_view)
    # Columns are rows, not per tile: a tile held twice gives its rows twice.
    assert len(twice_view.columns()["tile"]) == len(twice.columns()["tile"])


def report_of(clock_hz, *tiles):
    step = qp.ProfileStep(operation="op")
    return qp.ProfileReport(clock_hz=clock_hz, tiles=[
        qp.TileProfile(physical_tile=tile, samples=[qp.CycleSample(step=step, start_cycle=start, end_cycle=end)
                                                    for start, end in samples])
        for tile, samples in tiles])


def test_steps_stand_in_time_from_the_earliest_reading_with_wraps_unwound():
    # Tile 4's counter wraps between its first and second step; tile 2 starts earliest. At
    # 2 MHz a cycle is half a microsecond.
    report = report_of(2_000_000, (4, [(0xFFFF_FF00, 0xFFFF_FFF0), (0x10, 0x30), (0x30, 0x31)]), (1, []),
                       (2, [(0xFFFF_FE00, 6)]))
    expected_start = [0x100 / 2, (0x100 + 0x110) / 2, (0x100 + 0x130) / 2, 0]
    expected_duration = [0xF0 / 2, 0x20 / 2, 0.5, 0x206 / 2]
    for columns in (report.columns(), qp.ProfileReportView.read(report.write()).columns()):
        assert columns["start_us"].tolist() == expected_start
        assert columns["duration_us"].tolist() == expected_duration
        assert columns["start_us"].dtype == columns["duration_us"].dtype == np.float64
    report.clock_hz = 0
    for columns in (report.columns(), qp.ProfileReportView.read(report.write()).columns()):
        assert np.isnan(columns["start_us"]).all() and np.isnan(columns["duration_us"]).all()
    empty = qp.ProfileReportView.read(qp.ProfileReport().write()).columns()
    assert {name: len(column) for name, column in empty.items()} == dict.fromkeys(report.columns(), 0)


def test_start_us_is_where_the_trace_places_each_step(demo, tmp_path):
    trace_path = tmp_path / "trace.json.gz"
    view = qp.ProfileReportView.map_file(demo.report)
    view.write_chrome_trace(trace_path)
    trace = json.loads(gzip.decompress(trace_path.read_bytes()))
    placed = {(event["args"]["tile"], event["args"]["local_index"], event["args"]["start_cycle"]): event["ts"]
              for event in trace["traceEvents"] if event["ph"] == "X" and event["cat"] != "ExchangeActivity"}
    columns = view.columns()
    keys = zip(columns["tile"].tolist(), columns["local_index"].tolist(), columns["start_cycle"].tolist())
    starts = columns["start_us"].tolist()
    assert len(placed) == len(starts)
    # The trace rounds each time to its grid of 2^-10 us.
    assert all(math.isclose(placed[key], start, abs_tol=2**-10) for key, start in zip(keys, starts))
    # The demo's counters wrap: the raw readings go back, the placed starts never do.
    tiles = columns["tile"]
    assert any(np.diff(columns["start_cycle"][tiles == tile].astype(np.int64)).min() < 0 for tile in set(tiles))
    assert all(np.diff(columns["start_us"][tiles == tile]).min() >= 0 for tile in set(tiles))


def test_a_view_keeps_its_buffer_until_it_is_gone(demo):
    data = bytearray(demo.report.read_bytes())
    view = qp.ProfileReportView.read(data)
    with pytest.raises(BufferError):
        data.extend(b"\0" * 8)  # exported to the view
    expected = view.to_report()
    # The only reference to the bytes can be the view's.
    lone = qp.ProfileReportView.read(bytes(data))
    gc.collect()
    assert lone.to_report() == expected
    del view
    data.extend(b"\0" * 8)
    packages = qp.PackageView.read(bytearray(demo.package.read_bytes()))
    assert packages.to_application() == qp.Application.read_file(demo.package)


def test_a_package_view_gives_what_the_application_gives(demo):
    app = qp.Application.read_file(demo.package)
    for view in (qp.PackageView.map_file(demo.package), qp.PackageView.read(demo.package.read_bytes())):
        assert view.tiles == [tile.physical_tile for tile in app.tiles]
        assert view.to_application() == app
        for tile in view.tiles:
            assert view.tile_image(tile) == app.tile_image(tile)
        with pytest.raises(qp.InvalidError, match="^unknown tile 4000$"):
            view.tile_image(4000)
        with pytest.raises(ValueError, match="^physical_tile: -1 is out of range"):
            view.tile_image(-1)


@pytest.mark.parametrize("owned, view", [(qp.ProfileReport.read_file, qp.ProfileReportView.map_file),
                                         (qp.Application.read_file, qp.PackageView.map_file)])
def test_map_file_fails_as_read_file_does(owned, view, demo, tmp_path):
    empty = tmp_path / "empty"
    empty.write_bytes(b"")
    text = tmp_path / "dump.json"
    text.write_text('{"compiler_version": "x"}')
    for path in (demo.package, demo.report, empty, text, tmp_path / "missing", tmp_path):
        try:
            owned(path)
        except qp.PackageError as error:
            with pytest.raises(type(error)) as caught:
                view(path)
            assert (str(caught.value), caught.value.filename) == (str(error), error.filename), path
            assert getattr(caught.value, "__notes__", None) == getattr(error, "__notes__", None), path
        else:
            view(path)


def test_the_type_stub_declares_every_member_of_the_views():
    import ast
    from pathlib import Path

    stub = ast.parse((Path(qp.__file__).parent / "__init__.pyi").read_text())
    classes = {node.name: node for node in stub.body if isinstance(node, ast.ClassDef)}
    for cls in (qp.ProfileReportView, qp.PackageView):
        declared = {node.name for node in classes[cls.__name__].body if isinstance(node, ast.FunctionDef)}
        assert declared == {name for name in vars(cls) if not name.startswith("_")}, cls.__name__


def test_a_mapped_file_changed_under_a_view_raises_once_read(demo, tmp_path):
    """Rewritten in place (same size) or grown, or a package's segment data overwritten: the
    operation that read the changed file raises InvalidError (rule input_changed) rather than
    give its wrong results."""
    cases = [(demo.report, qp.ProfileReportView, lambda view: view.summarize()),
             (demo.report, qp.ProfileReportView, lambda view: view.columns()),
             (demo.package, qp.PackageView, lambda view: view.size())]
    for source, View, use in cases:
        path = tmp_path / source.name
        path.write_bytes(source.read_bytes())
        view = View.map_file(path)
        use(view)
        time.sleep(0.02)  # past the granularity of the file's time stamps
        with open(path, "r+b") as file:
            file.seek(64)
            file.write(b"\xff" * 8)
        with pytest.raises(qp.InvalidError) as caught:
            use(view)
        assert caught.value.rule == "input_changed"
        assert caught.value.message == f"{path} changed while it was being read"


def test_a_mapped_file_truncated_under_a_view_raises_instead_of_crashing(demo, tmp_path):
    """Reading the lost pages of a truncated mapping raises SIGBUS: the module reads zeros there
    and the operation raises InvalidError, where the interpreter used to die (a fresh
    interpreter, which survives only if the fault is caught)."""
    path = tmp_path / "shrinking.qprof"
    path.write_bytes(demo.report.read_bytes())
    code = (
        "import os, sys\n"
        "import qor_package as qp\n"
        "view = qp.ProfileReportView.map_file(sys.argv[1])\n"
        "os.truncate(sys.argv[1], 0)\n"
        "try:\n"
        "    view.columns()\n"
        "except qp.InvalidError as error:\n"
        "    print(error.rule)\n"
    )
    finished = subprocess.run([sys.executable, "-c", code, str(path)], capture_output=True, text=True, timeout=60)
    assert finished.returncode == 0, finished.stderr
    assert finished.stdout == "input_changed\n"
