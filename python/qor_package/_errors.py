"""The exceptions of qor_package: one class per kind of failure of the library.

Every operation that reads, writes, validates or builds raises a subclass of PackageError
when it fails; wrong Python types raise TypeError, out-of-range numbers ValueError.

    try:
        app = qor_package.Application.read_file("app.qpkg")
    except qor_package.InvalidError as error:
        print(error.rule, error.message)  # "duplicate_physical_tile", "duplicate physical tile 3"
    except qor_package.PackageError as error:
        print(error.kind, error)          # "Capnp", "app.qpkg: capnp error (failed): ..."

Each class's payload attributes are those of the C++ error's field declarations: the native
module sets `fields` (their names, in the order the constructor takes them) and
`__annotations__` (their types) on each class when it loads.
"""

from __future__ import annotations

import os
from typing import ClassVar


class PackageError(Exception):
    """A failure of the library.

    kind: which failure: "Capnp", "Io", "Utf8", "SchemaEnum" or "Invalid" (a class attribute
        of each subclass).
    message: the human-readable message (for InvalidError exactly the broken rule's message,
        for IoError the operating system's message).
    filename: the file being read or written (read_file, write_file), else None.

    str() is the human-readable message, after "FILENAME: " when there is a file (unless the
    message begins with its name).
    """

    kind: ClassVar[str] = ""
    fields: ClassVar[tuple[str, ...]] = ()

    def __init__(self, text: str, *payload: object, filename: str | bytes | None = None) -> None:
        super().__init__(text, *payload)
        self.message = text
        self.filename = filename
        for name, value in zip(self.fields, payload):
            setattr(self, name, value)

    def __repr__(self) -> str:
        names = ("message", *(name for name in self.fields if name != "message"))
        fields = ", ".join(f"{name}={getattr(self, name, None)!r}" for name in names)
        return f"{type(self).__name__}({fields}, filename={self.filename!r})"

    def __str__(self) -> str:
        text = self.args[0] if self.args else ""
        if self.filename is None:
            return text
        name = os.fsdecode(self.filename)
        # A message that names the file itself ("app.qpkg is an application package, ...").
        return text if text.startswith(f"{name} ") else f"{name}: {text}"


class CapnpError(PackageError):
    """The Cap'n Proto message layer failed: malformed, truncated or hostile bytes.

    type: the layer's error kind ("failed", "overloaded", "disconnected", "unimplemented").
    description: the layer's description (bytes that are not UTF-8 appear as \\xNN).
    """

    kind = "Capnp"


class IoError(PackageError):
    """Reading or writing a file failed.

    code: the errno value (errno.ENOENT, ...); message: the operating system's message;
    path: the file the library was reading or writing, None when it names none.
    """

    kind = "Io"


class Utf8Error(PackageError):
    """A text in the bytes is not valid UTF-8.

    valid_up_to: length in bytes of the valid prefix of the text.
    error_len: length of the invalid sequence, None when the text ends inside a sequence.
    """

    kind = "Utf8"


class SchemaEnumError(PackageError):
    """An enumeration in the bytes holds a number that names no member.

    value: the number found.
    """

    kind = "SchemaEnum"


class JsonFormError(ValueError):
    """A JSON document that does not have the form of a record (from_json).

    path: where the offending value is ("tiles[0].segments[1].data"); empty for the document as
        a whole (a syntax error, named by its line and column).
    message: what is wrong there.
    """

    def __init__(self, text: str, path: str, message: str) -> None:
        super().__init__(text)
        self.path = path
        self.message = message


class InvalidError(PackageError):
    """The package, report or request breaks a rule of the format.

    message: the rule's message, naming what broke it ("duplicate physical tile 3").
    rule: the rule's stable code ("duplicate_physical_tile"), for programs to test.
    """

    kind = "Invalid"
