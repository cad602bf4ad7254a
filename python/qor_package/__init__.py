"""Application packages of a tiled accelerator, and the profile reports of their runs.

    import qor_package as qp

    app = qp.Application.read_file("app.qpkg")            # checked and validated
    [tile.physical_tile for tile in app.tiles]
    image = app.tile_image(0)                              # bytes
    report = app.profile_report(run_output, clock_hz=1_330_000_000)
    df = pandas.DataFrame(report.columns())                # one row per sample
    report.summarize(by="kernel").rows                     # cycles per kernel

Records are classes with the fields of the format as attributes and keyword constructors.
Reading an attribute returns a value: a list attribute is a new list of copies each time, so
change it and assign it back (`tiles = app.tiles; tiles.append(t); app.tiles = tiles`). A
record-valued field (`app.host_exchange`, `sample.step`) is the record inside its owner.
Operations release the GIL; failures raise subclasses of PackageError.
"""

from ._errors import CapnpError, InvalidError, IoError, PackageError, SchemaEnumError, Utf8Error
from ._native import *  # noqa: F403  (the records, their enums, compare_reports, validate_host_batch_ends)
from ._logging import disable_logging, enable_logging

__all__ = [name for name in dir() if not name.startswith("_")]
