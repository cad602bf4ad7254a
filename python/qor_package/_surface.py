"""What makes the native classes behave as Python classes do: reprs in Python's own form
(`GroupStatistics(key='conv2', count=16, ...)`, None for a missing value), a docstring on every
record and enumeration (its one-line meaning, then its fields and types, from the same field
declarations as the attributes), `to_pandas()` on the results and on the reports' samples, and
`_repr_html_` for notebooks.

pandas is imported when to_pandas() is first called: the module itself needs only numpy.
"""

import enum
import html
import reprlib

from . import _frames

# The meaning of each record and enumeration, the first line of its docstring.
_MEANINGS = {
    "Application": "An application package: each tile's memory, the host-visible tensors, the host exchange, "
                   "entry points, device configuration writes, the profile plan and the debug map.",
    "TileImage": "One tile's memory segments and its entry, command and diagnostic addresses.",
    "Segment": "A range of a tile's memory: memory_size bytes at address, of which the first len(data) are "
               "data and the rest zero.",
    "Binding": "A host-visible tensor (an input, output or weight) and the slices of tile memory that hold it.",
    "RegionSlice": "Where a part of a binding lives: size bytes at tile_address on a tile, from file_offset of "
                   "the tensor.",
    "HostExchange": "The host's page table, the command word's place, the startup mark and the host calls.",
    "HostPage": "A host page: its index and size in bytes.",
    "HostSlice": "A part of a host call's data: size bytes at page_offset of a host page.",
    "HostCall": "A call the device makes on the host, with its input and output slices and their batches.",
    "EntryPoint": "A named command the host can start.",
    "DeviceConfigWrite": "A write of value to offset in the device's configuration space.",
    "TileProfilePlan": "The steps a profiled run of one tile records.",
    "ProfileStep": "One step of a tile's profile plan: its place, phase, epoch, kind, operation and kernel.",
    "ProfileMetadata": "A name and value attached to a profile step.",
    "ProfileExchangeActivity": "An exchange activity within a step, in cycles from the step's start.",
    "DebugSymbol": "A named address.",
    "DebugRegion": "A named range of a tile's memory (physical_tile 0xFFFFFFFF: every tile).",
    "ProfileReport": "The cycle counts of a profiled run, tile by tile, with the clock rate.",
    "TileProfile": "One tile's samples in a profile report.",
    "CycleSample": "A step of the plan with the counter readings at its start and end.",
    "GroupStatistics": "The cycles of one key (an operation, kernel, kind, tile, phase or epoch).",
    "ProfileStatistics": "Where the cycles of a report went, one row per key, the most cycles first.",
    "GroupDelta": "One key's cycles in two reports (or the medians of several runs a side).",
    "ProfileComparison": "What changed between two reports, one row per key, the largest change first.",
    "GroupBalance": "One epoch's (or phase's) balance: the slowest tile, what it did, what the wait cost.",
    "ProfileBalance": "Which tile held each epoch (or phase) back, the most cycles lost first.",
    "PackageSize": "Where a package file's bytes go, part by part, and how full each tile's memory is.",
    "SizePart": "The bytes of one part of a package file.",
    "DeviceMemory": "The tile memory of the whole device: used, free and data bytes, and segments.",
    "TileMemory": "One tile's memory: used, free and data bytes, its longest free range, its segments.",
    "PackageChange": "One difference between two packages: the path of field names and keys to it, and "
                     "the values on either side.",
    "MemoryKey": "What holds memory: a use, its name, its segment and flags.",
    "MemoryRow": "The bytes one key holds over the tiles chosen.",
    "MemoryUse": "What a byte of tile memory is used for.",
    "MemoryUseBytes": "Bytes by use, with those held and those in segments.",
    "TileMemoryUse": "One tile's bytes by use.",
    "DeviceMemoryMap": "What holds the tiles' memory, summed by a grouping.",
    "MemoryOverlap": "Bytes that a slice or region yields to an earlier claim.",
    "MemoryRange": "A range of a tile's memory and what holds it.",
    "TileMemoryMap": "What holds each byte of one tile's memory window.",
    "ByteDelta": "A count of bytes in two packages.",
    "MemoryKeyDelta": "The bytes a key holds in two packages.",
    "TileMemoryDelta": "One tile's bytes in two packages.",
    "MemoryMapDiff": "What changed in the tiles' memory from one package to another.",
    "ProfileStepKind": "The kind of a profile step (its value is the number the files store).",
    "ProfileExchangeActivityKind": "The kind of an exchange activity (its value is the number the files store).",
    "GroupBy": "What statistics and comparisons group steps by.",
    "BalanceBy": "What the balance groups steps by.",
    "ChangeKind": "Whether a package change added, removed or changed a value.",
    "MemoryGrouping": "What a memory map groups bytes by.",
}

_LIST_SHOWN = 6  # elements of a list a repr shows before it counts the rest

_short = reprlib.Repr()
_short.maxstring = 80
_short.maxother = 80


def _value_repr(value):
    if isinstance(value, (bytes, bytearray, str)):
        return _short.repr(value)
    if isinstance(value, list):
        shown = ", ".join(_value_repr(element) for element in value[:_LIST_SHOWN])
        more = len(value) - _LIST_SHOWN
        return f"[{shown}, ... {more} more]" if more > 0 else f"[{shown}]"
    if isinstance(value, enum.Enum):
        return f"{type(value).__name__}.{value.name}"
    return repr(value)


def record_repr(record):
    """`Name(field=value, ...)`, the fields in declaration order; long texts, bytes and lists cut."""
    fields = ", ".join(f"{name}={_value_repr(getattr(record, name))}" for name in type(record).__annotations__)
    return f"{type(record).__name__}({fields})"


def _signature(cls):
    defaults = cls()
    fields = ", ".join(f"{name}: {annotation} = {_value_repr(getattr(defaults, name))}"
                       for name, annotation in cls.__annotations__.items())
    return f"{cls.__name__}(*, {fields})"


def _html_table(headers, rows, shown=50):
    head = "".join(f"<th>{html.escape(str(header))}</th>" for header in headers)
    body = "".join("<tr>" + "".join(f"<td>{html.escape(_cell(value))}</td>" for value in row) + "</tr>"
                   for row in rows[:shown])
    more = f"<p>... {len(rows) - shown} more rows</p>" if len(rows) > shown else ""
    return f"<table><thead><tr>{head}</tr></thead><tbody>{body}</tbody></table>{more}"


def _cell(value):
    if value is None:
        return "-"
    if isinstance(value, enum.Enum):
        return value.name
    if isinstance(value, float):
        return f"{value:.6g}"
    return str(value)


def _rows_html(title, records, row_type):
    rows = [_frames._row(record, {}) for record in records]
    headers = list(_frames._row(row_type(), {}))
    return f"<div><p><b>{html.escape(title)}</b></p>{_html_table(headers, [list(row.values()) for row in rows])}</div>"


class PackageChanges(list):
    """The changes between two packages (a list of PackageChange), in the order of the fields."""

    def to_pandas(self):
        """One row per change: path (a tuple of field names and keys), change (its name), old, new,
        differing_bytes and first_difference."""
        import pandas

        rows = [{"path": tuple(change.path), "change": change.change.name, "old": change.old, "new": change.new,
                 "differing_bytes": change.differing_bytes, "first_difference": change.first_difference}
                for change in self]
        return pandas.DataFrame(rows, columns=["path", "change", "old", "new", "differing_bytes",
                                               "first_difference"])

    def _repr_html_(self):
        rows = [[".".join(str(step) for step in change.path), change.change.name, _short.repr(change.old),
                 _short.repr(change.new)] for change in self]
        title = "the packages are the same" if not self else f"{len(self)} changes"
        return f"<div><p><b>{title}</b></p>{_html_table(['path', 'change', 'old', 'new'], rows)}</div>"


def _samples_frame(columns):
    """A DataFrame of columns() with the texts (operation, kind, kernel) as pandas.Categorical."""
    import pandas

    for name in ("operation", "kind", "kernel"):
        columns[name] = pandas.Categorical(columns[name])
    return pandas.DataFrame(columns, copy=False)


def _report_html(report, kind):
    tiles = report.tiles
    count = len(tiles)
    title = f"{kind}: {count} tiles, clock {report.clock_hz:,} Hz"
    try:
        statistics = report.summarize(by="operation")
    except Exception as error:  # a report the analyses refuse (a tile twice) still shows its header
        return f"<div><p><b>{html.escape(title)}</b></p><p>{html.escape(str(error))}</p></div>"
    return _rows_html(f"{title}; cycles by operation, {statistics.total_cycles:,} in all", statistics.rows,
                      type(statistics.rows[0]) if statistics.rows else dict)


def attach(module):
    """Gives the native classes their reprs, docstrings, to_pandas() and _repr_html_."""
    for name, meaning in _MEANINGS.items():
        cls = getattr(module, name, None)
        if cls is None:
            continue
        if isinstance(cls, type) and issubclass(cls, enum.Enum):
            cls.__doc__ = f"{meaning}\n\nMembers: {', '.join(member.name for member in cls)}."
            continue
        if not hasattr(cls, "__annotations__"):
            continue
        cls.__repr__ = record_repr
        cls.__doc__ = f"{_signature(cls)}\n\n{meaning}"

    for result, row_type, title in [
        ("ProfileStatistics", "GroupStatistics", lambda s: f"by {s.by.name}: {s.total_cycles:,} cycles"),
        ("ProfileComparison", "GroupDelta", lambda c: f"by {c.by.name}: {len(c.rows)} keys"),
        ("ProfileBalance", "GroupBalance",
         lambda b: f"balance by {b.by.name}: {b.total_lost_cycles:,} cycles lost waiting for the slowest tile"),
    ]:
        cls = getattr(module, result)
        cls.to_pandas, cls._repr_html_ = _frames.table_methods(
            lambda results: results.rows, getattr(module, row_type),
            f"The rows as a pandas.DataFrame, one row each, the columns of {row_type}.", title)

    for report_class, kind in [(module.ProfileReport, "profile report"), (module.ProfileReportView, "profile report")]:
        report_class.to_pandas = lambda self: _samples_frame(self.columns())
        report_class.to_pandas.__doc__ = (
            "The samples as a pandas.DataFrame, one row each: the columns of columns(), with operation, kind and "
            "kernel as pandas.Categorical (a full device's samples in a fraction of the memory of texts).")
        report_class._repr_html_ = lambda self, kind=kind: _report_html(self, kind)

    native_diff = module.diff
    native_view_diff = module.PackageView.diff

    def diff(old, new):
        if isinstance(old, module.PackageView) and isinstance(new, module.PackageView):
            return PackageChanges(native_view_diff(old, new))
        if isinstance(old, module.PackageView) or isinstance(new, module.PackageView):
            raise TypeError("diff takes two Applications or two PackageViews")
        return PackageChanges(native_diff(old, new))

    def view_diff(self, new):
        return PackageChanges(native_view_diff(self, new))

    diff.__doc__ = ("diff(old, new) -> PackageChanges\n\nWhat differs between two packages, two Applications or two "
                    "PackageViews (compared in place, their segment data unread until compared): "
                    + (native_diff.__doc__ or "").split("What differs between two packages: ")[-1])
    view_diff.__doc__ = ("diff(new) -> PackageChanges\n\nqor_package.diff of this package (the old one) and `new`, "
                         "compared in place.")
    module.PackageView.diff = view_diff
    return diff
