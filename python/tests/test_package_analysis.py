"""package_size, the memory maps and diff: the figures and changes the tool's `size --json` and
`diff --json` give, as records, and the size results as pandas frames."""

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
    if isinstance(record, (qp.ChangeKind, qp.MemoryUse, qp.MemoryGrouping)):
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


def test_memory_maps_are_the_tools(demo, tool, tmp_path):
    view = qp.PackageView.map_file(demo.package)
    tile = view.memory_map(3)
    assert as_dict(tile) == tool_json(tool, "size", "--map", "3", str(demo.package))
    assert tile.ranges[0].address == 0x4C000 and sum(r.size for r in tile.ranges) == 0x9C000
    usage = view.memory_usage("binding", tiles=range(8))
    assert as_dict(usage) == tool_json(tool, "size", "--by", "binding", "--tiles", "0-7", str(demo.package))
    assert view.memory_usage(qp.MemoryGrouping.tile).by == qp.MemoryGrouping.tile
    changed = qp.Application.read_file(demo.package)
    tiles = changed.tiles
    tiles.append(qp.TileImage(physical_tile=99, segments=[qp.Segment(address=0x4C000, memory_size=0x100)]))
    changed.tiles = tiles
    changed.write_file(tmp_path / "new.qpkg")
    diff = view.compare_memory(qp.PackageView.map_file(tmp_path / "new.qpkg"))
    assert as_dict(diff) == tool_json(tool, "size", str(demo.package), str(tmp_path / "new.qpkg"))
    assert diff.tiles[0].physical_tile == 99 and not diff.tiles[0].in_old
    with pytest.raises(qp.InvalidError, match="unknown tile 50"):
        view.memory_map(50)
    with pytest.raises(qp.InvalidError, match="tiles not in the package: 50"):
        view.memory_usage(tiles=[50])
    with pytest.raises(ValueError, match="by: 'kernel' is not one of tile, segment, binding, region, symbol"):
        view.memory_usage("kernel")


def test_size_results_to_pandas(demo, tmp_path):
    pandas = pytest.importorskip("pandas")
    view = qp.PackageView.map_file(demo.package)
    tiles = view.size().to_pandas()
    assert list(tiles.columns) == ["physical_tile", "used_bytes", "free_bytes", "largest_free_bytes", "data_bytes",
                                   "segments"]
    assert len(tiles) == len(view.tiles)
    rows = view.memory_usage("symbol").to_pandas()
    assert list(rows.columns) == ["use", "name", "segment", "flags", "bytes", "tiles", "share"]
    assert rows["bytes"].sum() == 0x9C000 * len(view.tiles)
    assert set(rows["use"]) >= {"symbol", "free"}
    by_tile = view.memory_usage("tile").to_pandas()
    assert list(by_tile.columns)[:3] == ["physical_tile", "input", "output"] and len(by_tile) == len(view.tiles)
    ranges = view.memory_map(0).to_pandas()
    assert (ranges["address"].diff().dropna() == ranges["size"].iloc[:-1].values).all()
    assert pandas.isna(ranges.loc[ranges["use"] == "free", "segment"]).all()
    shown = view.memory_map(0)._repr_html_() + view.memory_usage("binding")._repr_html_()
    assert "weights.fc" in shown and "<table>" in shown
    diff = view.compare_memory(view, "region").to_pandas()
    assert list(diff.columns) == ["use", "name", "segment", "flags", "old_bytes", "new_bytes", "delta_bytes"]
    assert (diff["delta_bytes"] == 0).all()
