"""Application packages of a tiled accelerator, and the profile reports of their runs.

    import qor_package as qp

    app = qp.Application.read_file("app.qpkg")            # checked and validated
    [tile.physical_tile for tile in app.tiles]
    image = app.tile_image(0)                              # bytes
    report = app.profile_report(run_output, clock_hz=1_330_000_000)

    view = qp.ProfileReportView.map_file("run.qprof")     # read in place, nothing copied
    df = pandas.DataFrame(view.columns())                  # one row per sample
    view.summarize(by="kernel").rows                       # cycles per kernel
    qp.compare_reports(qp.ProfileReportView.map_file("before.qprof"), view)
    package = qp.PackageView.map_file("app.qpkg")          # images copied only when asked for
    package.tile_image(package.tiles[0])

Records are classes with the fields of the format as attributes and keyword constructors.
Reading an attribute returns a value: a list attribute is a new list of copies each time, so
change it and assign it back (`tiles = app.tiles; tiles.append(t); app.tiles = tiles`). A
record-valued field (`app.host_exchange`, `sample.step`) is the record inside its owner.
Operations release the GIL; failures raise subclasses of PackageError. A view (ProfileReportView,
PackageView) reads a file's mapping, or a buffer that it holds for as long as it lives (whose
bytes must not change meanwhile), and is immutable; its operations give what those of the
records read from the same bytes give.
"""

from ._errors import CapnpError, InvalidError, IoError, JsonFormError, PackageError, SchemaEnumError, Utf8Error
from ._native import __version__
from ._native import *  # noqa: F403  (the records, their enums, compare_reports, validate_host_batch_ends)
from ._logging import disable_logging, enable_logging
from . import _frames, _native, _surface
from ._surface import PackageChanges

_frames.attach(_native)
diff = _surface.attach(_native)  # reprs, docstrings, to_pandas, _repr_html_; diff of views too

__all__ = [name for name in dir() if not name.startswith("_")]
