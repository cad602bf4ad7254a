"""to_pandas() of the size results: the table each holds as a pandas.DataFrame, one row per entry,
its columns those of `qor-package size --csv` for the same form.

A record inside a row (a row's `key`, a tile's `bytes`) gives its fields as columns of the row, as
the tool's tables and SQLite export flatten them; an enumerant is its name ("symbol"), a missing
segment None. pandas is imported on the first call: the module itself does not need it.
"""

import enum


def _row(record, into):
    for name in type(record).__annotations__:
        value = getattr(record, name)
        if isinstance(value, list):
            continue
        if isinstance(value, enum.Enum):
            into[name] = value.name
        elif hasattr(type(value), "__annotations__"):
            _row(value, into)
        else:
            into[name] = value
    return into


def frame(records, columns_of):
    """A DataFrame of `records`; `columns_of` (a record type) names the columns when there are none."""
    import pandas

    rows = [_row(record, {}) for record in records]
    if rows:
        return pandas.DataFrame.from_records(rows)
    return pandas.DataFrame(columns=list(_row(columns_of(), {})))


def table_methods(table, row_type, doc, title):
    """to_pandas() (its docstring `doc`) and _repr_html_ of a result whose rows `table(result)` gives,
    records of `row_type`; the HTML table under the line `title(result)`."""

    def to_pandas(self):
        return frame(table(self), row_type)

    def _repr_html_(self):
        from . import _surface

        return _surface._rows_html(title(self), table(self), row_type)

    to_pandas.__doc__ = doc
    return to_pandas, _repr_html_


def attach(module):
    """Gives each size result its to_pandas() and, for notebooks, _repr_html_ (its table)."""

    def by_tile(result):
        return result.by == module.MemoryGrouping.tile

    module.PackageSize.to_pandas, module.PackageSize._repr_html_ = table_methods(
        lambda size: size.tiles, module.TileMemory, "The tiles, one row each, the fullest first.",
        lambda size: f"{size.file_bytes:,} bytes; the tiles, the fullest first")
    module.DeviceMemoryMap.to_pandas, module.DeviceMemoryMap._repr_html_ = table_methods(
        lambda usage: usage.tiles if by_tile(usage) else usage.rows,
        module.MemoryRow,
        "The rows, one per key (use, name, segment, flags, bytes, tiles, share), largest first; by tile, the "
        "tiles (physical_tile, then bytes per use, held and in_segments).",
        lambda usage: f"{usage.bytes.held:,} of {usage.window_bytes:,} bytes held; by {usage.by.name}")
    module.MemoryMapDiff.to_pandas, module.MemoryMapDiff._repr_html_ = table_methods(
        lambda diff: diff.tiles if by_tile(diff) else diff.rows,
        module.MemoryKeyDelta,
        "The keys (use, name, segment, flags, old_bytes, new_bytes, delta_bytes), largest change first; by tile, "
        "the tiles.",
        lambda diff: f"held {diff.held.delta_bytes:+,} bytes, file {diff.file.delta_bytes:+,} bytes; by {diff.by.name}")
    module.TileMemoryMap.to_pandas, module.TileMemoryMap._repr_html_ = table_methods(
        lambda map_: map_.ranges, module.MemoryRange, "The ranges in address order, one row each.",
        lambda map_: f"tile {map_.physical_tile}: {len(map_.ranges)} ranges")
