"""The export layer from Python: the JSON form of packages and reports, the tables of a report's
analyses, and a report's trace, SQLite database and HTML page, alike from owned reports and views."""

from __future__ import annotations

import contextlib
import gzip
import json
import re
import sqlite3
import subprocess

import pytest

import qor_package as qp


def reports(path):
    return qp.ProfileReport.read_file(path), qp.ProfileReportView.map_file(path)


def test_json_forms_read_back_and_views_write_the_records_documents(demo, app):
    package = qp.Application.read_file(demo.package)
    text = package.to_json()
    assert qp.Application.from_json(text) == package
    assert qp.Application.from_json(text.encode()) == package
    assert qp.PackageView.map_file(demo.package).to_json() == text
    assert app.to_json(compact=True).count("\n") == 1  # the document's line and its newline
    assert qp.Application.from_json(app.to_json(compact=True)) == app
    owned, view = reports(demo.report)
    assert qp.ProfileReport.from_json(owned.to_json()) == owned
    assert view.to_json() == owned.to_json()
    tiles = [tile.physical_tile for tile in owned.tiles][2:4]
    part = qp.ProfileReport.from_json(view.to_json(tiles=tiles))
    assert part == qp.ProfileReport(clock_hz=owned.clock_hz, tiles=owned.tiles[2:4])
    assert owned.to_json(tiles=tiles) == view.to_json(tiles=tiles)


@pytest.mark.parametrize(("document", "path", "message"), [
    ('{"compiler_version": 7}', "compiler_version", "expected a string"),
    ("{", "", "line 1, column 2"),
])
def test_a_document_of_another_form_names_the_offending_value(app, document, path, message):
    with pytest.raises(qp.JsonFormError) as raised:
        qp.Application.from_json(document)
    assert raised.value.path == path
    assert message in raised.value.message
    assert str(raised.value).startswith(path or "document")
    assert isinstance(raised.value, ValueError)


def test_trace_takes_the_tiles_and_epochs_asked_for(demo, tmp_path):
    owned, view = reports(demo.report)
    view.write_chrome_trace(tmp_path / "view.json")
    owned.write_chrome_trace(tmp_path / "owned.json.gz")
    whole = (tmp_path / "view.json").read_bytes()
    assert gzip.decompress((tmp_path / "owned.json.gz").read_bytes()) == whole
    steps = [event for event in json.loads(whole)["traceEvents"]
             if event["ph"] == "X" and event["cat"] != "ExchangeActivity"]
    assert len(steps) == sum(len(tile.samples) for tile in owned.tiles)

    tile = owned.tiles[1].physical_tile
    epoch = owned.tiles[1].samples[0].step.epoch
    view.write_chrome_trace(tmp_path / "window.json", tiles=[tile], epochs=[epoch])
    window = [event for event in json.loads((tmp_path / "window.json").read_bytes())["traceEvents"]
              if event["ph"] == "X" and event["cat"] != "ExchangeActivity"]
    expected = [sample for sample in owned.tiles[1].samples if sample.step.epoch == epoch]
    assert len(window) == len(expected) > 0
    assert {event["args"]["tile"] for event in window} == {tile}
    # On the time axis of those tiles' whole trace.
    view.write_chrome_trace(tmp_path / "tile.json", tiles=[tile])
    tile_steps = json.loads((tmp_path / "tile.json").read_bytes())["traceEvents"]
    assert {event["ts"] for event in window} < {event["ts"] for event in tile_steps if event["ph"] == "X"}


def test_sqlite_and_html_of_a_view_are_those_of_the_owned_report(demo, tmp_path):
    owned, view = reports(demo.report)
    for name, report in (("owned", owned), ("view", view)):
        report.write_sqlite(tmp_path / f"{name}.db", tiles=[owned.tiles[0].physical_tile])
        report.write_html(tmp_path / f"{name}.html", title="demo run")
    for name in ("owned", "view"):
        with contextlib.closing(sqlite3.connect(tmp_path / f"{name}.db")) as db:
            assert db.execute("SELECT tiles, samples FROM report").fetchone() == (1, len(owned.tiles[0].samples))
    page = (tmp_path / "owned.html").read_text()
    assert (tmp_path / "view.html").read_text() == page
    assert "demo run" in page
    data = json.loads(re.search(r'<script type="application/json" id="qor-report-data">(.*?)</script>', page,
                                re.DOTALL).group(1))
    assert data["stats"]["total_cycles"] == owned.summarize().total_cycles
    owned.write_html(tmp_path / "named.html")
    assert "named.html" in (tmp_path / "named.html").read_text()


def test_export_errors_say_whether_the_file_or_the_request_failed(demo, tmp_path):
    owned, view = reports(demo.report)
    for report in (owned, view):
        for write in (report.write_chrome_trace, report.write_perfetto_trace, report.write_sqlite,
                      report.write_html):
            target = tmp_path / "missing" / "out"
            with pytest.raises(qp.IoError) as raised:
                write(target)
            assert raised.value.filename == str(target)
            with pytest.raises(qp.InvalidError) as refused:
                write(tmp_path / "out", tiles=[100_000])
            assert refused.value.rule == "tiles_not_in_report" and refused.value.filename is None
            assert not (tmp_path / "out").exists()


def printed(tool, *arguments):
    return subprocess.run([tool, *arguments], check=True, capture_output=True, text=True).stdout


def test_analysis_tables_are_the_tools(demo, tool, tmp_path):
    other = tmp_path / "other"
    subprocess.run([tool, "demo", "--seed", "9", "--slow", "3:1-2:2", str(other)], check=True,
                   stdout=subprocess.DEVNULL)
    base, changed = str(demo.report), str(other / "demo.qprof")

    for report, new in zip(reports(base), reports(changed)):
        tiles = qp.ProfileReportView.map_file(base).tiles[1:4]
        names = {"base_name": base, "new_name": changed}
        cases = [
            (report.summary_text(), ["report", base]),
            (report.summary_text(tiles=tiles), ["report", base, "--tiles", ",".join(map(str, tiles))]),
            (report.stats_table(), ["stats", base]),
            (report.stats_table("kernel", tiles=tiles, top=2), ["stats", base, "--by", "kernel", "--tiles",
                                                                ",".join(map(str, tiles)), "--top", "2"]),
            (report.stats_table(csv=True), ["stats", base, "--csv"]),
            (report.balance_table(), ["balance", base]),
            (report.balance_table("phase", top=1, csv=True), ["balance", base, "--by", "phase", "--top", "1",
                                                              "--csv"]),
            (report.compare_table(new, **names), ["compare", base, changed]),
            (report.compare_table(new, "kernel", top=1, **names), ["compare", base, changed, "--by", "kernel", "--top", "1"]),
            (report.compare_table(new, csv=True), ["compare", base, changed, "--csv"]),
        ]
        for table, arguments in cases:
            assert table == printed(tool, *arguments), arguments


def test_runs_compared_several_a_side_are_the_tools(demo, tool, tmp_path):
    runs = {}
    for name, options in {"base2": ["--seed", "3"], "new1": ["--slow", "3:1-2:2"],
                          "new2": ["--seed", "4", "--slow", "3:1-2:2"]}.items():
        subprocess.run([tool, "demo", *options, str(tmp_path / name)], check=True, stdout=subprocess.DEVNULL)
        runs[name] = str(tmp_path / name / "demo.qprof")
    base, new = [str(demo.report), runs["base2"]], [runs["new1"], runs["new2"]]
    arguments = ["compare", *base, "--", *new]
    for form in (qp.ProfileReport.read_file, qp.ProfileReportView.map_file):
        base_runs, new_runs = [form(path) for path in base], [form(path) for path in new]
        names = {"base_names": base, "new_names": new}
        assert qp.compare_table(base_runs, new_runs, **names) == printed(tool, *arguments)
        assert qp.compare_table(base_runs, new_runs, "kernel", top=2, csv=True, **names) == printed(
            tool, *arguments, "--by", "kernel", "--top", "2", "--csv")
        comparison = qp.compare_reports(base_runs, new_runs, "kernel")
        assert (comparison.base_runs, comparison.new_runs) == (2, 2)
        # One run a side is compare_reports of the two reports.
        assert qp.compare_reports(base_runs[:1], new_runs[:1]) == qp.compare_reports(base_runs[0], new_runs[0])
        assert "2 runs: base 1, base 2" in qp.compare_table(base_runs, new_runs)
    owned, view = reports(str(demo.report))
    with pytest.raises(TypeError, match="one form"):
        qp.compare_reports([owned, view], [owned])
    with pytest.raises(ValueError, match="changed: no runs"):
        qp.compare_reports([owned], [])
    with pytest.raises(ValueError, match="base_names: 1 names for 2 runs"):
        qp.compare_table([owned, owned], [owned], base_names=["a"])


def test_package_texts_and_pages_are_the_tools(demo, tool, tmp_path):
    package = str(demo.package)
    view = qp.PackageView.map_file(package)
    cases = [
        (view.info_text(), ["info", package]),
        (view.info_json(), ["info", package, "--json"]),
        (view.size_table(), ["size", package]),
        (view.size_table(top=2, csv=True), ["size", package, "--top", "2", "--csv"]),
        (view.memory_usage_table("segment", tiles=view.tiles[:2]),
         ["size", package, "--by", "segment", "--tiles", ",".join(map(str, view.tiles[:2]))]),
        (view.memory_usage_table(top=3, csv=True), ["size", package, "--by", "symbol", "--top", "3", "--csv"]),
        (view.compare_memory_table(view, "tile", top=1), ["size", package, package, "--by", "tile", "--top", "1"]),
        (view.memory_map_table(view.tiles[-1]), ["size", package, "--map", str(view.tiles[-1])]),
    ]
    for text, arguments in cases:
        assert text == printed(tool, *arguments), arguments
    # Against a package that differs (diff exits 1 then).
    app = qp.Application.read_file(package)
    app.compiler_version += " (rebuilt)"
    app.device_config_writes = app.device_config_writes[1:]
    app.write_file(tmp_path / "changed.qpkg")
    changed = qp.PackageView.map_file(tmp_path / "changed.qpkg")
    for text, arguments in ((view.diff_text(changed), []), (view.diff_json(changed), ["--json"])):
        run = subprocess.run([tool, "diff", package, str(tmp_path / "changed.qpkg"), *arguments],
                             capture_output=True, text=True)
        assert (run.returncode, text) == (1, run.stdout)
    assert view.diff_text(view) == ""
    # A view of bytes has no file name: its texts call it "package", unless named.
    of_bytes = qp.PackageView.read(demo.package.read_bytes())
    assert of_bytes.info_text().startswith("package      package (")
    assert of_bytes.size_table(name=package) == cases[2][0]

    view.write_size_page(tmp_path / "page.html", old=of_bytes, by="tile", old_name=package)
    printed(tool, "size", "--html", str(tmp_path / "tool.html"), "--by", "tile", package, package)
    assert (tmp_path / "page.html").read_bytes() == (tmp_path / "tool.html").read_bytes()
    with pytest.raises(qp.InvalidError):
        view.memory_map_table(100_000)


def test_perfetto_trace_is_the_tools(demo, tool, tmp_path):
    owned, view = reports(demo.report)
    tile = owned.tiles[1].physical_tile
    epoch = owned.tiles[1].samples[0].step.epoch
    for name, arguments in (("whole.pftrace", {}), ("window.pftrace.gz", {"tiles": [tile], "epochs": [epoch]})):
        printed(tool, "report", str(demo.report), "--perfetto", str(tmp_path / f"tool-{name}"),
                *(["--tiles", str(tile), "--epochs", str(epoch)] if arguments else []))
        inflate = gzip.decompress if name.endswith(".gz") else bytes
        expected = inflate((tmp_path / f"tool-{name}").read_bytes())
        for report in (owned, view):
            report.write_perfetto_trace(tmp_path / name, **arguments)
            assert inflate((tmp_path / name).read_bytes()) == expected
