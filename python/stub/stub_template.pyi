# Type stub of qor_package, for editors and type checkers, written at build time by
# python/stub/make_stub.py from this template and the built module (whose record fields come
# from the C++ field declarations).
#
# Reading a list attribute returns a new list of copies; change it and assign it back.
# A record-valued attribute (Application.host_exchange, CycleSample.step) is the record inside
# its owner. Attributes also accept any sequence for a list and any bytes-like object for bytes.

import enum
from collections.abc import Iterable, Sequence
from typing import Any, ClassVar, overload

from _typeshed import ReadableBuffer, StrOrBytesPath
import pandas
from numpy.typing import NDArray

from ._logging import disable_logging as disable_logging
from ._logging import enable_logging as enable_logging

__version__: str  # the library's, "MAJOR.MINOR.PATCH"

class JsonFormError(ValueError):
    path: str
    message: str
    def __init__(self, text: str, path: str, message: str) -> None: ...

class PackageError(Exception):
    kind: ClassVar[str]
    fields: ClassVar[tuple[str, ...]]
    message: str
    filename: str | bytes | None
    def __init__(self, text: str, *payload: object, filename: str | bytes | None = None) -> None: ...

@errors

@enums

@record PackageSize
    def to_pandas(self) -> pandas.DataFrame:
        """The tiles, one row each, the fullest first."""
@record DeviceMemoryMap
    def to_pandas(self) -> pandas.DataFrame:
        """The rows (by tile: the tiles), largest first."""
@record MemoryMapDiff
    def to_pandas(self) -> pandas.DataFrame:
        """The keys (by tile: the tiles), largest change first."""
@record TileMemoryMap
    def to_pandas(self) -> pandas.DataFrame:
        """The ranges in address order."""
@record ProfileStatistics
    def to_pandas(self) -> pandas.DataFrame:
        """The rows, one per key, the columns of GroupStatistics."""
    def _repr_html_(self) -> str: ...
@record ProfileComparison
    def to_pandas(self) -> pandas.DataFrame:
        """The rows, one per key, the columns of GroupDelta."""
    def _repr_html_(self) -> str: ...
@record ProfileBalance
    def to_pandas(self) -> pandas.DataFrame:
        """The rows, one per epoch or phase, the columns of GroupBalance."""
    def _repr_html_(self) -> str: ...
@records

@record ProfileReport
    @staticmethod
    def read(data: ReadableBuffer) -> ProfileReport:
        """Reads a profile report from the start of a bytes-like object."""
    @staticmethod
    def read_file(path: StrOrBytesPath) -> ProfileReport:
        """Reads a profile report file; an application package is refused."""
    def write(self) -> bytes: ...
    def write_file(self, path: StrOrBytesPath) -> None:
        """Writes to a temporary file beside `path`, renamed over it once complete."""
    def columns(self) -> dict[str, NDArray[Any]]:
        """One row per sample: tile, position, local_index, phase, epoch, operation, kind, kernel,
        exchange_event_cycles, start_cycle, end_cycle, cycles, start_us, duration_us; numbers as
        uint32 (cycles = (end_cycle - start_cycle) mod 2**32), operation, kind (the enumerant's
        name) and kernel as object arrays of str, start_us (from the report's earliest reading,
        counter wraps unwound) and duration_us as float64, NaN without a clock rate."""
    def to_pandas(self) -> pandas.DataFrame:
        """columns() as a DataFrame, operation, kind and kernel as pandas.Categorical."""
    def _repr_html_(self) -> str: ...
    def summarize(self, by: GroupBy | str = ..., *, tiles: Iterable[int] | None = ...) -> ProfileStatistics:
        """Statistics of the cycles per operation, kernel, kind, tile, phase or epoch; InvalidError
        for a tile held twice or a listed tile the report lacks."""
    def balance(self, by: BalanceBy | str = ..., *, tiles: Iterable[int] | None = ...) -> ProfileBalance:
        """Per epoch or phase: the slowest tile, the efficiency and the cycles lost waiting for it."""
    def span_cycles(self, *, tiles: Iterable[int] | None = ...) -> int:
        """How long the run took on the device: cycles from the earliest first reading to the
        latest end, counter wraps unwound (of the tiles listed)."""
    def to_json(self, *, tiles: Iterable[int] | None = ..., compact: bool = ...) -> str:
        """The JSON form, as `qor-package report --json` prints it (of the tiles listed)."""
    def summary_text(self, *, tiles: Iterable[int] | None = ...) -> str:
        """What `qor-package report` prints (of the tiles listed)."""
    def stats_table(self, by: GroupBy | str = ..., *, tiles: Iterable[int] | None = ...,
                    top: int | None = ..., csv: bool = ...) -> str:
        """The table `qor-package stats` prints (its --csv rows with csv=True)."""
    def balance_table(self, by: BalanceBy | str = ..., *, tiles: Iterable[int] | None = ...,
                      top: int | None = ..., csv: bool = ...) -> str:
        """The table `qor-package balance` prints (its --csv rows with csv=True)."""
    def compare_table(self, new: ProfileReport, by: GroupBy | str = ..., *, top: int | None = ...,
                      csv: bool = ..., base_name: str = ..., new_name: str = ...) -> str:
        """The table `qor-package compare` prints of this report against `new` (--csv: csv=True)."""
    def write_chrome_trace(self, path: StrOrBytesPath, *, tiles: Iterable[int] | None = ...,
                           epochs: Iterable[int] | None = ...) -> None:
        """The trace that Perfetto, DevTools and speedscope open (gzip for a name ending .gz)."""
    def write_perfetto_trace(self, path: StrOrBytesPath, *, tiles: Iterable[int] | None = ...,
                             epochs: Iterable[int] | None = ...) -> None:
        """The trace in Perfetto's own format, which opens a whole device (gzip for a name ending .gz)."""
    def write_sqlite(self, path: StrOrBytesPath, *, tiles: Iterable[int] | None = ...) -> None:
        """The report as a SQLite database (tables report, samples, metadata, exchange_activities)."""
    def write_html(self, path: StrOrBytesPath, *, tiles: Iterable[int] | None = ..., title: str | None = ...) -> None:
        """The report as one HTML page that opens offline."""
    @staticmethod
    def from_json(text: str | ReadableBuffer) -> ProfileReport:
        """The report of a JSON document of the to_json form; JsonFormError for another form."""

@record Application
    @staticmethod
    def read(data: ReadableBuffer) -> Application:
        """Reads, checks and validates a package from the start of a bytes-like object."""
    @staticmethod
    def read_file(path: StrOrBytesPath) -> Application:
        """Reads a package file; the error of another kind of file says what the file is."""
    def write(self) -> bytes:
        """Validates, then encodes the package."""
    def write_file(self, path: StrOrBytesPath) -> None:
        """Writes to a temporary file beside `path`, renamed over it once complete."""
    def validate(self) -> None:
        """Raises InvalidError naming the first broken rule."""
    def tile_image(self, physical_tile: int) -> bytes: ...
    def profile_report(self, run_output: ReadableBuffer, clock_hz: int) -> ProfileReport: ...
    def to_json(self, *, compact: bool = ...) -> str:
        """The JSON form, as `qor-package dump` prints it."""
    @staticmethod
    def from_json(text: str | ReadableBuffer) -> Application:
        """The package of a JSON document of the to_json form (not validated); JsonFormError for
        another form."""

class ProfileReportView:
    """A profile report read in place: a mapped file, or a buffer that the view holds while it
    lives (its bytes must not change meanwhile). Immutable and thread-safe."""
    @staticmethod
    def map_file(path: StrOrBytesPath) -> ProfileReportView:
        """Maps a profile report file read-only; an application package is refused."""
    @staticmethod
    def read(data: ReadableBuffer) -> ProfileReportView:
        """Reads a profile report in place from the start of a bytes-like object."""
    @property
    def clock_hz(self) -> int: ...
    @property
    def tiles(self) -> list[int]:
        """The physical tile of each tile, in report order."""
    def columns(self) -> dict[str, NDArray[Any]]:
        """As ProfileReport.columns, straight from the message."""
    def to_pandas(self) -> pandas.DataFrame:
        """As ProfileReport.to_pandas, straight from the message."""
    def summarize(self, by: GroupBy | str = ..., *, tiles: Iterable[int] | None = ...) -> ProfileStatistics:
        """As ProfileReport.summarize."""
    def balance(self, by: BalanceBy | str = ..., *, tiles: Iterable[int] | None = ...) -> ProfileBalance:
        """As ProfileReport.balance."""
    def span_cycles(self, *, tiles: Iterable[int] | None = ...) -> int:
        """As ProfileReport.span_cycles."""
    def to_report(self) -> ProfileReport: ...
    def to_json(self, *, tiles: Iterable[int] | None = ..., compact: bool = ...) -> str:
        """The JSON form, as `qor-package report --json` prints it (of the tiles listed)."""
    def summary_text(self, *, tiles: Iterable[int] | None = ...) -> str:
        """What `qor-package report` prints (of the tiles listed)."""
    def stats_table(self, by: GroupBy | str = ..., *, tiles: Iterable[int] | None = ...,
                    top: int | None = ..., csv: bool = ...) -> str:
        """The table `qor-package stats` prints (its --csv rows with csv=True)."""
    def balance_table(self, by: BalanceBy | str = ..., *, tiles: Iterable[int] | None = ...,
                      top: int | None = ..., csv: bool = ...) -> str:
        """The table `qor-package balance` prints (its --csv rows with csv=True)."""
    def compare_table(self, new: ProfileReportView, by: GroupBy | str = ..., *, top: int | None = ...,
                      csv: bool = ..., base_name: str = ..., new_name: str = ...) -> str:
        """The table `qor-package compare` prints of this report against `new` (--csv: csv=True)."""
    def write_chrome_trace(self, path: StrOrBytesPath, *, tiles: Iterable[int] | None = ...,
                           epochs: Iterable[int] | None = ...) -> None:
        """The trace that Perfetto, DevTools and speedscope open (gzip for a name ending .gz)."""
    def write_perfetto_trace(self, path: StrOrBytesPath, *, tiles: Iterable[int] | None = ...,
                             epochs: Iterable[int] | None = ...) -> None:
        """The trace in Perfetto's own format, which opens a whole device (gzip for a name ending .gz)."""
    def write_sqlite(self, path: StrOrBytesPath, *, tiles: Iterable[int] | None = ...) -> None:
        """The report as a SQLite database (tables report, samples, metadata, exchange_activities)."""
    def write_html(self, path: StrOrBytesPath, *, tiles: Iterable[int] | None = ..., title: str | None = ...) -> None:
        """The report as one HTML page that opens offline."""

class PackageView:
    """A package read in place (checked and validated): a mapped file, or a buffer that the view
    holds while it lives (its bytes must not change meanwhile). Immutable and thread-safe."""
    @staticmethod
    def map_file(path: StrOrBytesPath) -> PackageView:
        """Maps a package file read-only; the error of another kind of file says what it is."""
    @staticmethod
    def read(data: ReadableBuffer) -> PackageView:
        """Reads a package in place from the start of a bytes-like object."""
    @property
    def tiles(self) -> list[int]:
        """The physical tile of each tile, in package order."""
    def tile_image(self, physical_tile: int) -> bytes:
        """Reads only that tile's segments."""
    def to_application(self) -> Application: ...
    def size(self) -> PackageSize:
        """Where the package's bytes and each tile's memory go."""
    def diff(self, new: PackageView) -> PackageChanges:
        """What differs from this package to `new`, compared in place."""
    def memory_map(self, physical_tile: int) -> TileMemoryMap:
        """What holds each byte of the tile's memory window, in address order."""
    def memory_usage(self, by: MemoryGrouping | str = ..., *, tiles: Iterable[int] | None = ...) -> DeviceMemoryMap:
        """The tiles' memory maps summed by tile, segment, binding, region or symbol (size --by)."""
    def compare_memory(self, new: PackageView, by: MemoryGrouping | str = ..., *,
                       tiles: Iterable[int] | None = ...) -> MemoryMapDiff:
        """What changed from this package to `new` (size OLD NEW)."""
    def to_json(self, *, compact: bool = ...) -> str:
        """Application.to_json of the same package, written from the view."""
    def info_text(self, *, name: str | None = ...) -> str:
        """What `qor-package info` prints (`name`: the mapped file's path by default)."""
    def info_json(self, *, name: str | None = ..., compact: bool = ...) -> str:
        """What `qor-package info --json` prints."""
    def size_table(self, *, top: int | None = ..., csv: bool = ..., name: str | None = ...) -> str:
        """What `qor-package size` prints (its --csv rows with csv=True)."""
    def memory_usage_table(self, by: MemoryGrouping | str = ..., *, tiles: Iterable[int] | None = ...,
                           top: int | None = ..., csv: bool = ..., name: str | None = ...) -> str:
        """What `qor-package size --by BY` prints."""
    def compare_memory_table(self, new: PackageView, by: MemoryGrouping | str = ..., *,
                             tiles: Iterable[int] | None = ..., top: int | None = ..., csv: bool = ...,
                             name: str | None = ..., new_name: str | None = ...) -> str:
        """What `qor-package size OLD NEW` prints, this package being the old one."""
    def memory_map_table(self, physical_tile: int, *, csv: bool = ..., name: str | None = ...) -> str:
        """What `qor-package size --map TILE` prints."""
    def diff_text(self, new: PackageView) -> str:
        """What `qor-package diff` prints: a line per change from this package to `new`."""
    def diff_json(self, new: PackageView, *, name: str | None = ..., new_name: str | None = ...,
                  compact: bool = ...) -> str:
        """What `qor-package diff --json` prints."""
    def write_size_page(self, path: StrOrBytesPath, *, old: PackageView | None = ...,
                        by: MemoryGrouping | str = ..., tiles: Iterable[int] | None = ...,
                        name: str | None = ..., old_name: str | None = ...) -> None:
        """The page `qor-package size --html` writes: the device's memory, opening offline."""

@overload
def compare_reports(base: ProfileReport, changed: ProfileReport, by: GroupBy | str = ...) -> ProfileComparison: ...
@overload
def compare_reports(base: ProfileReportView, changed: ProfileReportView,
                    by: GroupBy | str = ...) -> ProfileComparison: ...
@overload
def compare_reports(base: Sequence[ProfileReport] | Sequence[ProfileReportView],
                    changed: Sequence[ProfileReport] | Sequence[ProfileReportView],
                    by: GroupBy | str = ...) -> ProfileComparison:
    """Several runs a side, as `qor-package compare BASE... -- NEW...`: each key's median run."""
def compare_table(base: Sequence[ProfileReport] | Sequence[ProfileReportView],
                  changed: Sequence[ProfileReport] | Sequence[ProfileReportView], by: GroupBy | str = ..., *,
                  top: int | None = ..., csv: bool = ..., base_names: Sequence[str] | None = ...,
                  new_names: Sequence[str] | None = ...) -> str:
    """The table `qor-package compare BASE... -- NEW...` prints (--csv: csv=True)."""
def validate_host_batch_ends(call: HostCall, direction: str, batch_ends: Sequence[int], slice_count: int) -> None: ...
def package_size(data: ReadableBuffer) -> PackageSize:
    """Where a package's bytes go, part by part, and how full each tile's memory is."""
def package_size_file(path: StrOrBytesPath) -> PackageSize: ...
class PackageChanges(list[PackageChange]):
    """The changes between two packages, in the order of the fields."""
    def to_pandas(self) -> pandas.DataFrame:
        """One row per change: path (a tuple), change (its name), old, new, differing_bytes,
        first_difference."""
    def _repr_html_(self) -> str: ...
@overload
def diff(old: Application, new: Application) -> PackageChanges: ...
@overload
def diff(old: PackageView, new: PackageView) -> PackageChanges:
    """What differs between two packages, as `qor-package diff --json` gives it."""
