"""The library's log events as records of the logger "qor_package", once enable_logging() is called."""

from __future__ import annotations

import atexit
import logging

from . import _native

logger = logging.getLogger("qor_package")


def _forward(level: int, message: str, fields: dict[str, int | str], pathname: str, lineno: int) -> None:
    if not logger.isEnabledFor(level):
        return
    text = message + "".join(f" {name}={value!r}" for name, value in fields.items())
    record = logger.makeRecord(logger.name, level, pathname, lineno, text, None, None, extra={"fields": fields})
    logger.handle(record)


def enable_logging() -> None:
    """Forwards the library's log events to the logger "qor_package".

    Each event becomes a record with the event's level (its trace level is 5, below DEBUG), its
    message followed by its fields as name=value, the C++ source file and line, and the fields
    as a dict in the record's attribute `fields`. Set the logger's level and handlers as usual:

        logging.basicConfig(level=logging.INFO)
        qor_package.enable_logging()
        qor_package.Application.read_file("app.qpkg")   # INFO reading application package ...
    """
    _native._set_log_handler(_forward)


def disable_logging() -> None:
    """Stops forwarding log events (the default state)."""
    _native._set_log_handler(None)


# Events must stop before the interpreter goes away.
atexit.register(disable_logging)
