"""package_size and diff: the figures and changes the tool's `size --json` and `diff --json` give,
as records."""

from __future__ import annotations

import json
import subprocess

import pytest

import qor_package as qp


def tool_json(tool: str, *arguments: str) -> dict:
    completed = subprocess.run([tool, *arguments, "--json"], capture_output=True, check=False)
    assert completed.returncode in (0, 1), completed.stderr
    return json.loads(completed.stdout)


def as_dict(record: object) -> object:
    """A record as its JSON form has it: fields in order, enums by name, lists element by element."""
    if isinstance(record, list):
        return [as_dict(element) for element in record]
    if isinstance(record, qp.ChangeKind):
        return record.name
    if hasattr(type(record), "__annotations__") and not isinstance(record, dict):
        return {name: as_dict(getattr(record, name)) for name in type(record).__annotations__}
    return record


def test_package_size_is_the_tools(demo, tool):
    data = demo.package.read_bytes()
    size = qp.package_size(data)
    assert sum(part.bytes for part in size.parts) == size.file_bytes == len(data)
    assert [tile.used_bytes for tile in size.tiles] == sorted((tile.used_bytes for tile in size.tiles), reverse=True)
    assert qp.package_size_file(demo.package) == size
    assert qp.PackageView.map_file(demo.package).size() == size
    assert as_dict(size) == tool_json(tool, "size", str(demo.package))


def test_package_size_errors_name_the_file(tmp_path):
    missing = tmp_path / "missing.qpkg"
    with pytest.raises(qp.IoError) as raised:
        qp.package_size_file(missing)
    assert raised.value.filename == str(missing)
    with pytest.raises(qp.CapnpError):
        qp.package_size(b"")


def test_diff_gives_the_tools_changes(demo, tool, tmp_path):
    old = qp.Application.read_file(demo.package)
    new = qp.Application.read_file(demo.package)
    new.compiler_version = "qorc 2.4.2"
    tiles = new.tiles
    segments = tiles[0].segments
    segments[0].data = bytes([segments[0].data[0] ^ 1]) + segments[0].data[1:]
    tiles[0].segments = segments
    tiles.append(qp.TileImage(physical_tile=99, segments=[qp.Segment(address=0x4C000, memory_size=4, data=b"ab")]))
    new.tiles = tiles
    new.write_file(tmp_path / "new.qpkg")

    changes = qp.diff(old, new)
    assert [(change.path, change.change) for change in changes] == [
        (["compiler_version"], qp.ChangeKind.changed),
        (["tiles", 0, "segments", segments[0].address, "data"], qp.ChangeKind.changed),
        (["tiles", 99], qp.ChangeKind.added),
    ]
    assert changes[0].old == "qorc 2.4.1 (demo)" and changes[0].new == "qorc 2.4.2"
    assert changes[1].differing_bytes == 1 and changes[1].first_difference == 0
    assert changes[2].new["segments"][0]["data"] == {"size": 2}
    document = tool_json(tool, "diff", str(demo.package), str(tmp_path / "new.qpkg"))
    assert as_dict(changes) == document["changes"]
    assert qp.diff(old, old) == []
    # The same from views, compared in place.
    assert qp.PackageView.map_file(demo.package).diff(qp.PackageView.map_file(tmp_path / "new.qpkg")) == changes
