"""report.summarize and compare_reports against a plain computation over the report's columns."""

from __future__ import annotations

import numpy as np
import pytest

import qor_package as qp


@pytest.fixture
def report(demo) -> qp.ProfileReport:
    return qp.ProfileReport.read_file(demo.report)


@pytest.mark.parametrize("by", ["operation", "kernel", "kind", "tile", "phase", "epoch"])
def test_summarize_matches_the_columns(report, by):
    columns = report.columns()
    statistics = report.summarize(by=by)
    assert statistics.by is getattr(qp.GroupBy, by) and statistics.clock_hz == report.clock_hz
    cycles = columns["cycles"].astype(np.uint64)
    assert statistics.total_cycles == int(cycles.sum())
    keys = columns[by]
    expected = {}
    for key in set(keys.tolist()):
        selected = cycles[keys == key]
        expected[key] = (len(selected), int(selected.sum()), int(selected.min()), float(np.median(selected)),
                         int(selected.max()), float(np.std(selected)))
    assert {row.key: (row.count, row.total_cycles, row.min_cycles, row.median_cycles, row.max_cycles,
                      pytest.approx(row.stddev_cycles)) for row in statistics.rows} == expected
    totals = [(-row.total_cycles, row.key) for row in statistics.rows]
    assert totals == sorted(totals)
    row = statistics.rows[0]
    assert row.share == pytest.approx(row.total_cycles / statistics.total_cycles)
    assert row.total_us == pytest.approx(row.total_cycles * 1e6 / report.clock_hz)


def test_summarize_some_tiles_and_a_report_without_clock(report):
    statistics = report.summarize(qp.GroupBy.tile, tiles=[3, 1, 3])
    assert [row.key for row in sorted(statistics.rows, key=lambda row: row.key)] == [1, 3]
    # Tile numbers come in any iterable.
    for tiles in ({1, 3}, range(1, 4, 2), (tile for tile in (3, 1)), np.array([1, 3], dtype=np.uint32)):
        assert report.summarize(qp.GroupBy.tile, tiles=tiles) == statistics, tiles
    # As `qor-package stats --tiles`: tiles the report lacks are an error that names them.
    with pytest.raises(qp.InvalidError, match="^tiles not in the report: 999-1000$"):
        report.summarize(tiles=[3, 1000, 999])
    report.clock_hz = 0
    assert all(row.total_us is None for row in report.summarize().rows)
    assert qp.ProfileReport().summarize().rows == []


def test_summarize_refuses_unknown_groupings(report):
    with pytest.raises(ValueError, match="^by: 'cycles' is not one of operation, kernel, kind, tile, phase, epoch$"):
        report.summarize(by="cycles")
    with pytest.raises(TypeError, match="by: expected GroupBy, got int"):
        report.summarize(by=3)
    with pytest.raises(ValueError, match=r"tiles\[0\]: -1 is out of range"):
        report.summarize(tiles=[-1])
    with pytest.raises(TypeError, match="^tiles: expected an iterable, got int$"):
        report.summarize(tiles=3)
    with pytest.raises(TypeError, match="^tiles: expected an iterable, got str$"):
        report.summarize(tiles="13")


def test_compare_reports_key_by_key(report):
    changed = qp.ProfileReport(clock_hz=report.clock_hz, tiles=report.tiles[1:])
    comparison = qp.compare_reports(report, changed, by="tile")
    assert comparison.by is qp.GroupBy.tile
    assert comparison.tiles_only_in_base == [report.tiles[0].physical_tile] and comparison.tiles_only_in_new == []
    rows = comparison.rows  # each read of the attribute is a new list of copies
    removed = next(row for row in rows if row.key == report.tiles[0].physical_tile)
    assert removed.new_cycles == 0 and removed.delta_cycles == -removed.base_cycles and removed.ratio is None
    assert all(row.delta_cycles == 0 and row.ratio == 1 for row in rows if row is not removed)


@pytest.mark.parametrize("by", ["epoch", "phase"])
def test_balance_matches_the_columns(report, by):
    columns = report.columns()
    balance = report.balance(by=by)
    assert balance.by is getattr(qp.BalanceBy, by) and balance.clock_hz == report.clock_hz
    busy_kind = np.isin(columns["kind"], ["Compute", "Exchange"])
    busy = np.where(busy_kind, columns["cycles"].astype(np.uint64), 0)
    rows = {row.key: row for row in balance.rows}
    assert sorted(rows) == sorted(set(columns[by].tolist()))
    for key, row in rows.items():
        in_group = columns[by] == key
        tiles = np.unique(columns["tile"][in_group])
        per_tile = np.array([int(busy[in_group & (columns["tile"] == tile)].sum()) for tile in tiles])
        assert (row.tiles, row.max_busy_cycles, row.min_busy_cycles) == (len(tiles), per_tile.max(), per_tile.min())
        assert row.mean_busy_cycles == pytest.approx(per_tile.mean())
        assert row.lost_cycles == int((per_tile.max() - per_tile).sum())
        assert row.slowest_tile == int(tiles[np.argmax(per_tile)])
    assert balance.total_lost_cycles == sum(row.lost_cycles for row in balance.rows)
    assert [row.lost_cycles for row in balance.rows] == sorted((row.lost_cycles for row in balance.rows), reverse=True)


def test_balance_of_some_tiles_and_unknown_groupings(report):
    some = report.balance(tiles=[1, 3])
    assert all(row.tiles == 2 and row.slowest_tile in (1, 3) for row in some.rows)
    with pytest.raises(ValueError, match="^by: 'kernel' is not one of epoch, phase$"):
        report.balance(by="kernel")


def test_analyses_refuse_a_tile_held_twice(report):
    twice = qp.ProfileReport(clock_hz=report.clock_hz, tiles=report.tiles + report.tiles[2:3])
    message = f"^duplicate physical tile {report.tiles[2].physical_tile} in profile report$"
    with pytest.raises(qp.InvalidError, match=message):
        twice.summarize()
    with pytest.raises(qp.InvalidError, match=message):
        qp.compare_reports(report, twice)
    with pytest.raises(qp.InvalidError, match=message):
        twice.balance()


def test_span_is_the_timeline_from_the_earliest_reading_to_the_latest_end(demo, report):
    columns = report.columns()
    # start_us counts from the earliest reading with wraps unwound: the latest end is the span.
    ends = columns["start_us"] + columns["duration_us"]
    span = report.span_cycles()
    assert span * 1e6 / report.clock_hz == pytest.approx(float(ends.max()))
    assert report.summarize().span_cycles == span == report.balance().span_cycles
    view = qp.ProfileReportView.map_file(demo.report)
    assert view.span_cycles() == span
    some = columns["tile"] == 3
    assert view.span_cycles(tiles=[3]) * 1e6 / report.clock_hz == pytest.approx(
        float(ends[some].max() - columns["start_us"][some].min()))
    with pytest.raises(qp.InvalidError, match="^tiles not in the report: 1000$"):
        report.span_cycles(tiles=[1000])
