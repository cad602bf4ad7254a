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


def attach(module):
    """Gives each size result its to_pandas()."""

    def method(table, row_type, doc):
        def to_pandas(self):
            return frame(table(self), row_type)

        to_pandas.__doc__ = doc
        return to_pandas

    module.PackageSize.to_pandas = method(
        lambda size: size.tiles, module.TileMemory, "The tiles, one row each, the fullest first.")
    module.DeviceMemoryMap.to_pandas = method(
        lambda usage: usage.tiles if usage.by == module.MemoryGrouping.tile else usage.rows,
        module.MemoryRow,
        "The rows, one per key (use, name, segment, flags, bytes, tiles, share), largest first; by tile, the "
        "tiles (physical_tile, then bytes per use, held and in_segments).")
    module.MemoryMapDiff.to_pandas = method(
        lambda diff: diff.tiles if diff.by == module.MemoryGrouping.tile else diff.rows,
        module.MemoryKeyDelta,
        "The keys (use, name, segment, flags, old_bytes, new_bytes, delta_bytes), largest change first; by tile, "
        "the tiles.")
    module.TileMemoryMap.to_pandas = method(
        lambda map_: map_.ranges, module.MemoryRange, "The ranges in address order, one row each.")
