"""Failures: bad bytes of every kind raise the library's exception classes with their payload
(and never crash the interpreter), files that cannot be read or written raise IoError, and
wrong arguments raise TypeError or ValueError."""

from __future__ import annotations

import errno
import os
import pickle
import random
import struct

import pytest

import qor_package as qp
from conftest import ACTIVITY_END, ACTIVITY_START, STEP_EPOCH, STEP_PHASE, VERSION, small_app

CLOCK_HZ = 0x1122334455667788


def replaced(data: bytes, old: bytes, new: bytes, shift: int = 0) -> bytes:
    """`data` with `new` written where the only occurrence of `old` starts, plus `shift`."""
    assert data.count(old) == 1
    at = data.index(old) + shift
    return data[:at] + new + data[at + len(new):]


PACKAGE = small_app().write()
REPORT = small_app().profile_report(bytes(12), CLOCK_HZ).write()

# name, bytes, reader, exception class, attributes
BAD_INPUTS = [
    ("empty", b"", qp.Application, qp.CapnpError, {"type": "failed"}),
    ("cut in half", PACKAGE[:len(PACKAGE) // 2], qp.Application, qp.CapnpError, {"type": "failed"}),
    ("segment table claims 2 GiB", struct.pack("<II", 0, 1 << 28), qp.Application, qp.CapnpError, {}),
    ("step kind 4", replaced(PACKAGE, struct.pack("<II", STEP_PHASE, STEP_EPOCH), b"\x04\x00", shift=8),
     qp.Application, qp.SchemaEnumError, {"value": 4}),
    ("activity kind 3", replaced(PACKAGE, struct.pack("<II", ACTIVITY_START, ACTIVITY_END), b"\x03\x00", shift=-4),
     qp.Application, qp.SchemaEnumError, {"value": 3}),
    ("invalid byte in a text", replaced(PACKAGE, VERSION.encode(), b"\xff", shift=7),
     qp.Application, qp.Utf8Error, {"valid_up_to": 7, "error_len": 1}),
    ("text ends inside a sequence", replaced(PACKAGE, VERSION.encode(), b"\xe2\x82", shift=len(VERSION) - 2),
     qp.Application, qp.Utf8Error, {"valid_up_to": len(VERSION) - 2, "error_len": None}),
    ("other target", replaced(PACKAGE, b"qor21", b"qor22"),
     qp.Application, qp.InvalidError, {"message": "incompatible package header", "rule": "incompatible_package_header"}),
    ("segment larger than its memory", replaced(PACKAGE, struct.pack("<II", 0x4C000, 8), b"\x02", shift=4),
     qp.Application, qp.InvalidError,
     {"message": "invalid segment on tile 3: address=0x4c000 end=0x4c002 memory_size=2 data_size=4",
      "rule": "invalid_segment"}),
    ("report cut short", REPORT[:-8], qp.ProfileReport, qp.CapnpError, {"type": "failed"}),
    ("report schema version 6", replaced(REPORT, struct.pack("<Q", CLOCK_HZ), b"\x06", shift=-8),
     qp.ProfileReport, qp.InvalidError,
     {"message": "unsupported profile schema version 6", "rule": "unsupported_profile_schema_version"}),
]


@pytest.mark.parametrize("name, data, reader, error, attributes", BAD_INPUTS, ids=[case[0] for case in BAD_INPUTS])
def test_bad_bytes_raise_the_error_of_their_kind(name, data, reader, error, attributes):
    with pytest.raises(error) as caught:
        reader.read(data)
    exception = caught.value
    assert isinstance(exception, qp.PackageError)
    assert exception.kind == error.__name__.removesuffix("Error")
    for attribute, value in attributes.items():
        assert getattr(exception, attribute) == value
    assert str(exception) and exception.filename is None
    if error is qp.CapnpError:
        assert exception.description and str(exception).startswith("capnp error (failed): ")
    if error is qp.InvalidError:
        assert str(exception) == exception.message
    copy = pickle.loads(pickle.dumps(exception))  # multiprocessing sends exceptions this way
    assert type(copy) is error and str(copy) == str(exception) and copy.args == exception.args
    assert all(getattr(copy, field) == getattr(exception, field) for field in error.fields)


@pytest.mark.parametrize("reader, data", [(qp.Application, PACKAGE), (qp.ProfileReport, REPORT)])
def test_every_prefix_and_bit_flip_reads_or_raises_a_package_error(reader, data):
    generator = random.Random(14)
    candidates = [data[:length] for length in range(len(data))]
    for _ in range(3000):
        flipped = bytearray(data)
        flipped[generator.randrange(len(data))] ^= 1 << generator.randrange(8)
        candidates.append(bytes(flipped))
    failures = 0
    for candidate in candidates:
        try:
            reader.read(candidate)
        except qp.PackageError:
            failures += 1
    assert failures >= len(data)  # every prefix fails


def test_reading_at_an_odd_address_gives_the_same_result():
    assert qp.Application.read(memoryview(b"x" + PACKAGE)[1:]) == small_app()


def test_missing_and_unreadable_files_raise_io_error(tmp_path):
    missing = tmp_path / "missing.qpkg"
    with pytest.raises(qp.IoError) as caught:
        qp.Application.read_file(missing)
    error = caught.value
    assert (error.kind, error.code, error.message) == ("Io", errno.ENOENT, os.strerror(errno.ENOENT))
    assert error.filename == error.path == str(missing)
    assert str(error) == f"{missing}: i/o error: No such file or directory (os error 2)"
    with pytest.raises(qp.IoError) as caught:
        qp.ProfileReport.read_file(tmp_path)
    assert caught.value.code == errno.EISDIR
    with pytest.raises(qp.IoError) as caught:
        small_app().write_file(tmp_path / "no" / "such" / "dir.qpkg")
    assert caught.value.code == errno.ENOENT
    assert caught.value.path == str(tmp_path / "no" / "such" / "dir.qpkg")


def test_errors_of_a_file_name_it(tmp_path):
    path = tmp_path / "broken.qpkg"
    path.write_bytes(PACKAGE[:40])
    with pytest.raises(qp.CapnpError) as caught:
        qp.Application.read_file(str(path).encode())
    assert caught.value.filename == str(path).encode()
    assert str(caught.value).startswith(f"{path}: capnp error (failed): ")


def test_a_failed_write_leaves_the_existing_file_and_nothing_else(tmp_path):
    path = tmp_path / "app.qpkg"
    path.write_bytes(b"old")
    with pytest.raises(qp.InvalidError, match="^.*app.qpkg: application has no tiles$"):
        qp.Application().write_file(path)
    assert path.read_bytes() == b"old"
    assert os.listdir(tmp_path) == ["app.qpkg"]


def test_read_file_refuses_the_other_kind_of_file(demo, tmp_path):
    with pytest.raises(qp.InvalidError) as caught:
        qp.ProfileReport.read_file(demo.package)
    assert caught.value.message == f"{demo.package} is an application package, not a profile report"
    assert str(caught.value) == caught.value.message  # which names the file already
    assert caught.value.rule == "package_given_for_report"
    assert caught.value.filename == str(demo.package)
    with pytest.raises(qp.InvalidError) as caught:
        qp.Application.read_file(demo.report)
    assert caught.value.message == "incompatible package header"
    assert caught.value.rule == "incompatible_package_header"
    assert caught.value.__notes__ == [f"({demo.report} is a profile report, not an application package)"]
    # Bytes are read as far as the format allows: a package has a valid report version.
    qp.ProfileReport.read(demo.package.read_bytes())

    # The reader's error, and what the file is as a note.
    empty = tmp_path / "empty.qprof"
    empty.write_bytes(b"")
    text = tmp_path / "dump.json"
    text.write_text('{"compiler_version": "x"}')
    for path, note in [(empty, f"({empty} is empty)"),
                       (text, f"({text} is not a Cap'n Proto message: neither an application package nor a "
                              "profile report)")]:
        for read_file in (qp.Application.read_file, qp.ProfileReport.read_file):
            with pytest.raises(qp.CapnpError) as caught:
                read_file(path)
            assert caught.value.__notes__ == [note]


def test_a_file_named_dash_is_a_file(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    small_app().write_file("-")
    assert qp.Application.read_file("-") == small_app()


def test_operations_refuse_wrong_arguments(app):
    cases = [
        (lambda: qp.Application.read("text"), TypeError, "data: expected a bytes-like object, got str"),
        (lambda: qp.Application.read(None), TypeError, "data: expected a bytes-like object, got NoneType"),
        (lambda: qp.Application.read_file(3), TypeError, "int"),
        (lambda: qp.Application.read_file("a\0b"), ValueError, "null"),
        (lambda: app.tile_image(-1), ValueError, "physical_tile: -1 is out of range for an unsigned 32-bit integer"),
        (lambda: app.tile_image("0"), TypeError, "physical_tile: expected int, got str"),
        (lambda: app.profile_report(bytes(12), 2**64), ValueError, "clock_hz: 18446744073709551616 is out of range"),
        (lambda: app.profile_report([0] * 12, 1), TypeError, "run_output: expected a bytes-like object, got list"),
        (lambda: qp.validate_host_batch_ends(qp.HostCall(), "input", [1, -1], 2), ValueError, r"batch_ends\[1\]"),
        (lambda: qp.validate_host_batch_ends(qp.Segment(), "input", [], 0), TypeError, "incompatible"),
    ]
    for call, error, message in cases:
        with pytest.raises(error, match=message):
            call()


def test_operations_raise_the_library_errors(app):
    with pytest.raises(qp.InvalidError, match="^unknown tile 9$") as caught:
        app.tile_image(9)
    assert caught.value.rule == "unknown_tile"
    with pytest.raises(qp.InvalidError, match="^profile binding exceeds runtime output$"):
        app.profile_report(bytes(11), 1)
    app.outputs = []
    with pytest.raises(qp.InvalidError, match="^application has no cycle profile binding$"):
        app.profile_report(bytes(12), 1)
