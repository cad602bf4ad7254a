"""What makes the module feel like Python: docstrings everywhere, to_pandas() of the results and
the samples, _repr_html_ for notebooks, diff of views, the exceptions' reprs."""

import enum
import inspect

import pytest

import qor_package as qp

pandas = pytest.importorskip("pandas")


def public_callables():
    for name in qp.__all__:
        value = getattr(qp, name)
        if isinstance(value, type) and not issubclass(value, enum.Enum):
            yield name, value
            for member_name, member in vars(value).items():
                if not member_name.startswith("_") and callable(member):
                    yield f"{name}.{member_name}", member
        elif callable(value):
            yield name, value


def test_every_class_function_and_method_has_a_docstring():
    missing = [name for name, value in public_callables() if not (inspect.getdoc(value) or "").strip()]
    assert missing == []
    # A record's docstring begins with its constructor's signature, from the field declarations.
    assert qp.Segment.__doc__.startswith(
        "Segment(*, address: int = 0, memory_size: int = 0, data: bytes = b'', flags: int = 0)\n\n")
    assert "Members: Exchange, Compute, Synchronization, Idle." in qp.ProfileStepKind.__doc__


@pytest.fixture(scope="module")
def reports(demo, tool, tmp_path_factory):
    import subprocess

    other = tmp_path_factory.mktemp("other") / "run"
    subprocess.run([tool, "demo", "--seed", "8", str(other)], check=True, stdout=subprocess.DEVNULL)
    return qp.ProfileReportView.map_file(demo.report), qp.ProfileReportView.map_file(other / "demo.qprof")


def test_results_become_dataframes_of_their_rows(reports):
    view, other = reports
    for result in (view.summarize(by="kernel"), view.balance(by="epoch"), qp.compare_reports(view, other)):
        frame = result.to_pandas()
        row_type = type(result.rows[0])
        assert list(frame.columns) == list(row_type.__annotations__)
        assert len(frame) == len(result.rows)
        for position, row in enumerate(result.rows):
            for name in row_type.__annotations__:
                value = getattr(row, name)
                shown = frame[name].iloc[position]
                assert (pandas.isna(shown) if value is None else shown == value), (name, position)


def test_samples_become_a_frame_with_categorical_texts(reports, demo):
    view, _ = reports
    frame = view.to_pandas()
    columns = view.columns()
    assert list(frame.columns) == list(columns)
    for name in ("operation", "kind", "kernel"):
        assert isinstance(frame[name].dtype, pandas.CategoricalDtype)
        assert list(frame[name].astype(str)) == list(columns[name])
    assert (frame["cycles"].to_numpy() == columns["cycles"]).all()
    pandas.testing.assert_frame_equal(qp.ProfileReport.read_file(demo.report).to_pandas(), frame)


def test_notebooks_get_html_with_texts_from_files_escaped():
    step = qp.ProfileStep(operation="<b>conv</b>", kind=qp.ProfileStepKind.Compute)
    report = qp.ProfileReport(clock_hz=1_000_000, tiles=[
        qp.TileProfile(physical_tile=0, samples=[qp.CycleSample(step=step, start_cycle=0, end_cycle=9)])])
    for shown in (report._repr_html_(), report.summarize()._repr_html_(), report.balance()._repr_html_()):
        assert "&lt;b&gt;conv&lt;/b&gt;" in shown
        assert "<b>conv</b>" not in shown


def test_diff_takes_views_and_gives_a_list_that_frames(demo):
    view = qp.PackageView.map_file(demo.package)
    app = view.to_application()
    changed = view.to_application()
    changed.compiler_version = "other"
    changed_view = qp.PackageView.read(changed.write())
    changes = qp.diff(view, changed_view)
    assert changes == qp.diff(app, changed) == view.diff(changed_view)
    assert isinstance(changes, list) and len(changes) == 1
    frame = changes.to_pandas()
    assert frame.to_dict("records") == [{"path": ("compiler_version",), "change": "changed", "old": app.compiler_version,
                                         "new": "other", "differing_bytes": None, "first_difference": None}]
    assert "compiler_version" in changes._repr_html_()
    with pytest.raises(TypeError, match="two Applications or two PackageViews"):
        qp.diff(view, app)


def test_exceptions_show_their_fields(tmp_path):
    with pytest.raises(qp.IoError) as raised:
        qp.Application.read_file(tmp_path / "missing.qpkg")
    missing = str(tmp_path / "missing.qpkg")
    assert repr(raised.value) == (f"IoError(message='No such file or directory', code=2, path={missing!r}, "
                                  f"filename={missing!r})")
