"""The record classes: constructors and defaults, equality, the repr, copying, what
attribute reads return, and what attributes accept."""

from __future__ import annotations

import copy
import enum

import numpy as np
import pytest

import qor_package as qp

RECORDS = [value for value in vars(qp).values()
           if isinstance(value, type) and "__annotations__" in vars(value)
           and not issubclass(value, (enum.Enum, BaseException))]


def test_the_version_is_the_librarys_as_the_tool_tells_it():
    import os
    import subprocess

    tool = subprocess.run([os.environ["QOR_PACKAGE_TOOL"], "version"], capture_output=True, text=True, check=True)
    assert f"qor_package  {qp.__version__}" in tool.stdout.splitlines()
    assert [int(part) for part in qp.__version__.split(".")] >= [0, 1, 0]


def test_every_record_of_the_format_is_a_class():
    assert {cls.__name__ for cls in RECORDS} == {
        "Application", "TileImage", "Segment", "Binding", "RegionSlice", "HostExchange", "HostPage", "HostSlice",
        "HostCall", "EntryPoint", "DeviceConfigWrite", "DebugSymbol", "DebugRegion", "TileProfilePlan",
        "ProfileStep", "ProfileMetadata", "ProfileExchangeActivity", "ProfileReport", "TileProfile", "CycleSample",
        "ProfileStatistics", "GroupStatistics", "ProfileComparison", "GroupDelta", "ProfileBalance", "GroupBalance",
        "SizePart", "TileMemory", "DeviceMemory", "PackageSize", "PackageChange", "MemoryRange", "MemoryOverlap",
        "TileMemoryMap", "MemoryKey", "MemoryRow", "MemoryUseBytes", "TileMemoryUse", "DeviceMemoryMap",
        "MemoryKeyDelta", "ByteDelta", "TileMemoryDelta", "MemoryMapDiff"}
    assert all(cls.__module__ == "qor_package" for cls in RECORDS)


def test_the_empty_application():
    app = qp.Application()
    assert app == qp.Application()
    assert app.compiler_version == "0.1.0"
    assert app.tiles == [] and app.host_exchange.pages == [] and app.host_exchange.command_offset == 0
    assert qp.DebugRegion(physical_tile=0xFFFFFFFF).physical_tile == 4294967295


def test_keyword_constructor_sets_fields_and_keeps_other_defaults():
    segment = qp.Segment(address=0x4C000, data=bytearray(b"\x01\x02"))
    assert (segment.address, segment.memory_size, segment.data, segment.flags) == (0x4C000, 0, b"\x01\x02", 0)
    assert type(segment.data) is bytes
    with pytest.raises(TypeError):
        qp.Segment(0x4C000)  # keyword-only
    with pytest.raises(TypeError):
        qp.Segment(adress=1)


def test_repr_is_pythons_own_form_and_reads_back():
    segment = qp.Segment(address=311296, memory_size=8, data=b"\x01\x02", flags=5)
    assert repr(segment) == "Segment(address=311296, memory_size=8, data=b'\\x01\\x02', flags=5)"
    step = qp.ProfileStep(operation='a"b\n\x01', kind=qp.ProfileStepKind.Idle,
                          metadata=[qp.ProfileMetadata(name="n", value="v")])
    assert repr(step) == (
        "ProfileStep(local_index=0, phase=0, epoch=0, operation='a\"b\\n\\x01', kind=ProfileStepKind.Idle, "
        "kernel='', metadata=[ProfileMetadata(name='n', value='v')], exchange_activities=[], exchange_event_cycles=0)")
    assert eval(repr(step), vars(qp)) == step
    # A missing value is None; long lists and bytes are cut, saying how much is left out.
    assert "ratio=None" in repr(qp.GroupDelta(key="x"))
    app = qp.Application(tiles=[qp.TileImage(physical_tile=t) for t in range(10)])
    assert "TileImage(physical_tile=5, " in repr(app) and "... 4 more]" in repr(app)
    assert "..." in repr(qp.Segment(data=bytes(1000))) and len(repr(qp.Segment(data=bytes(1000)))) < 200


def test_equality_is_field_by_field_and_order_matters():
    a, b = qp.TileImage(physical_tile=1), qp.TileImage(physical_tile=2)
    assert qp.Application(tiles=[a, b]) != qp.Application(tiles=[b, a])
    assert qp.HostExchange(attach_order=[1, 2]) != qp.HostExchange(attach_order=[2, 1])
    sample = qp.CycleSample(step=qp.ProfileStep(metadata=[qp.ProfileMetadata(name="x", value="1")]), start_cycle=5)
    other = copy.deepcopy(sample)
    assert sample == other
    step = other.step
    step.metadata = [qp.ProfileMetadata(name="x", value="2")]
    assert sample != other
    assert qp.Segment() != qp.HostPage() and qp.Segment() != None  # noqa: E711
    with pytest.raises(TypeError):
        hash(qp.Segment())


def test_copies_are_deep_and_independent(app):
    for duplicate in (copy.copy(app), copy.deepcopy(app)):
        assert duplicate == app and duplicate is not app
        duplicate.host_exchange.startup_mark = 7
        assert app.host_exchange.startup_mark == 0


def test_list_attributes_are_copies_and_record_attributes_are_views(app):
    app.tiles.append(qp.TileImage(physical_tile=9))  # changes a temporary list only
    assert len(app.tiles) == 1
    tiles = app.tiles
    tiles.append(qp.TileImage(physical_tile=9))
    app.tiles = tiles
    assert [tile.physical_tile for tile in app.tiles] == [3, 9]

    exchange = app.host_exchange
    exchange.startup_mark = 42
    assert app.host_exchange.startup_mark == 42
    del app
    assert exchange.startup_mark == 42  # the view keeps its owner alive


def test_a_report_keeps_its_own_copy_of_each_step(app):
    report = app.profile_report(bytes(12), 1)
    plans = app.profile_tiles
    plans[0].steps = []
    app.profile_tiles = plans
    assert report.tiles[0].samples[0].step.operation == "conv"


def test_enums_have_the_member_names_and_the_stored_numbers():
    assert issubclass(qp.ProfileStepKind, enum.Enum)
    assert [(m.name, m.value) for m in qp.ProfileStepKind] == \
        [("Exchange", 0), ("Compute", 1), ("Synchronization", 2), ("Idle", 3)]
    assert [m.name for m in qp.ProfileExchangeActivityKind] == ["Send", "Receive", "PartnerBusy"]
    step = qp.ProfileStep(kind=qp.ProfileStepKind.Compute)
    assert step.kind is qp.ProfileStepKind.Compute
    step.kind = qp.ProfileStepKind.Idle
    assert step.kind is qp.ProfileStepKind.Idle


@pytest.mark.parametrize("record, field, value, error, message", [
    (qp.Segment, "address", -1, ValueError, "Segment.address: -1 is out of range for an unsigned 32-bit integer"),
    (qp.Segment, "address", 2**32, ValueError, "Segment.address: 4294967296 is out of range"),
    (qp.RegionSlice, "size", 2**64, ValueError, "RegionSlice.size: 18446744073709551616 is out of range for an "
                                                "unsigned 64-bit integer"),
    (qp.Segment, "address", "1", TypeError, "Segment.address: expected int, got str"),
    (qp.Segment, "address", 1.0, TypeError, "Segment.address: expected int, got float"),
    (qp.Segment, "data", "text", TypeError, "Segment.data: expected a bytes-like object, got str"),
    (qp.Segment, "data", [1, 2], TypeError, "Segment.data: expected a bytes-like object, got list"),
    (qp.Binding, "name", b"x", TypeError, "Binding.name: expected str, got bytes"),
    (qp.Binding, "name", "\udc80", UnicodeEncodeError, "surrogates not allowed"),
    (qp.Binding, "shape", [1, -2], ValueError, "Binding.shape[1]: -2 is out of range"),
    (qp.Binding, "shape", "12", TypeError, "Binding.shape: expected a list, got str"),
    (qp.Binding, "shape", {1, 2}, TypeError, "Binding.shape: expected a list, got set"),
    (qp.Application, "tiles", [qp.Segment()], TypeError, "Application.tiles[0]: expected TileImage, got Segment"),
    (qp.Application, "host_exchange", None, TypeError,
     "Application.host_exchange: expected HostExchange, got NoneType"),
    (qp.ProfileStep, "kind", 1, TypeError, "ProfileStep.kind: expected ProfileStepKind, got int"),
    (qp.ProfileStep, "kind", "Compute", TypeError, "ProfileStep.kind: expected ProfileStepKind, got str"),
    (qp.ProfileStep, "kind", qp.ProfileExchangeActivityKind.Receive, TypeError, "expected ProfileStepKind"),
    (qp.GroupStatistics, "key", 1.5, TypeError, "GroupStatistics.key: expected str | int, got float"),
    (qp.GroupStatistics, "key", -1, ValueError, "GroupStatistics.key: -1 is out of range"),
    (qp.GroupStatistics, "total_us", "1", TypeError, "GroupStatistics.total_us: expected float, got str"),
    (qp.GroupDelta, "delta_cycles", 2**63, ValueError, "signed 64-bit integer"),
])
def test_attributes_and_constructors_refuse_wrong_values(record, field, value, error, message):
    with pytest.raises(error, match=message.replace("[", r"\[").replace("]", r"\]")):
        record(**{field: value})
    instance = record()
    with pytest.raises(error):
        setattr(instance, field, value)
    assert instance == record()  # a refused value changes nothing


def test_attributes_accept_python_and_numpy_numbers_and_sequences():
    binding = qp.Binding(shape=np.array([2, 3], dtype=np.uint32))
    assert binding.shape == [2, 3]
    binding.shape = (4, True)
    assert binding.shape == [4, 1]
    segment = qp.Segment(address=np.uint64(0x4C000), data=memoryview(b"abcd")[1:3])
    assert (segment.address, segment.data) == (0x4C000, b"bc")
    row = qp.GroupStatistics(key="conv", total_us=2)
    assert (row.key, row.total_us) == ("conv", 2.0) and type(row.total_us) is float
    row.key, row.total_us = 7, None
    assert (row.key, row.total_us) == (7, None)
    assert qp.GroupDelta(delta_cycles=-5).delta_cycles == -5


def test_annotations_name_the_python_types():
    assert vars(qp.HostCall)["__annotations__"] == {
        "name": "str", "command": "int", "phases": "int", "inputs": "list[HostSlice]", "outputs": "list[HostSlice]",
        "invocations": "int", "input_batch_ends": "list[int]", "output_batch_ends": "list[int]"}
    assert vars(qp.Segment)["__annotations__"]["data"] == "bytes"
    assert vars(qp.ProfileStep)["__annotations__"]["kind"] == "ProfileStepKind"


def test_the_type_stub_declares_every_record_with_its_fields():
    import ast
    from pathlib import Path

    stub = ast.parse((Path(qp.__file__).parent / "__init__.pyi").read_text())
    classes = {node.name: node for node in stub.body if isinstance(node, ast.ClassDef)}
    for cls in RECORDS:
        declared = [node.target.id for node in classes[cls.__name__].body
                    if isinstance(node, ast.AnnAssign) and node.target.id != "__hash__"]
        assert declared == list(vars(cls)["__annotations__"]), cls.__name__
    assert {"read", "read_file", "write", "write_file", "validate", "tile_image", "profile_report"} <= {
        node.name for node in classes["Application"].body if isinstance(node, ast.FunctionDef)}
    for error in (qp.CapnpError, qp.IoError, qp.Utf8Error, qp.SchemaEnumError, qp.InvalidError):
        declared = [node.target.id for node in classes[error.__name__].body if isinstance(node, ast.AnnAssign)]
        assert declared == list(error.fields), error.__name__
