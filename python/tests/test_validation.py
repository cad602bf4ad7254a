"""Packages built in Python and validated: the exact message of each broken rule, from
validate(), write() and validate_host_batch_ends()."""

from __future__ import annotations

import pytest

import qor_package as qp
from conftest import small_app


def with_tiles(app: qp.Application, *tiles: qp.TileImage) -> None:
    app.tiles = app.tiles + list(tiles)


def with_call(app: qp.Application, **fields) -> None:
    exchange = app.host_exchange
    exchange.pages = [qp.HostPage(index=1, size=4096)]
    exchange.command_page = 1
    exchange.calls = [qp.HostCall(name="fetch", **{"invocations": 1, **fields})]


def host_slices(count: int) -> list[qp.HostSlice]:
    return [qp.HostSlice(page=1, page_offset=16 * i, size=16) for i in range(count)]


def change(attribute: str, value):
    return lambda app: setattr(app, attribute, value)


RULES = [
    ("no tiles", change("tiles", []), "application has no tiles"),
    ("duplicate tile", lambda app: with_tiles(app, qp.TileImage(physical_tile=3)), "duplicate physical tile 3"),
    ("segment data beyond its memory",
     change("tiles", [qp.TileImage(physical_tile=3, segments=[
         qp.Segment(address=0x4C100, memory_size=256, data=bytes(257))])]),
     "invalid segment on tile 3: address=0x4c100 end=0x4c200 memory_size=256 data_size=257"),
    ("overlapping segments",
     change("tiles", [qp.TileImage(physical_tile=3, segments=[qp.Segment(address=0x4C000, memory_size=0x100),
                                                              qp.Segment(address=0x4C080, memory_size=0x100)])]),
     "overlapping segments on tile 3: 0x4c000..0x4c100 and 0x4c080..0x4c180"),
    ("unaligned configuration write", change("device_config_writes", [qp.DeviceConfigWrite(offset=2)]),
     "unaligned or duplicate device configuration write"),
    ("plan for an unknown tile", change("profile_tiles", [qp.TileProfilePlan(physical_tile=4)]),
     "invalid tile profile plan"),
    ("unnamed debug symbol", change("debug_symbols", [qp.DebugSymbol(address=1)]), "invalid package debug map"),
    ("duplicate binding", change("inputs", [qp.Binding(name="profile.cycles")]),
     "empty or duplicate binding profile.cycles"),
    ("binding outside tile memory",
     change("weights", [qp.Binding(name="w", slices=[qp.RegionSlice(tile=3, tile_address=0x1000, size=4)])]),
     "binding w references invalid tile memory"),
    ("call without invocations", lambda app: with_call(app, invocations=0),
     "host call fetch has no invocations"),
    ("batch boundary beyond the slices",
     lambda app: with_call(app, inputs=host_slices(2), input_batch_ends=[1, 3]),
     "host call fetch has invalid input batch boundary 3"),
    ("batches that stop short",
     lambda app: with_call(app, outputs=host_slices(3), output_batch_ends=[2]),
     "host call fetch output batches cover 2 of 3 slices"),
    ("slice beyond its page",
     lambda app: with_call(app, inputs=[qp.HostSlice(page=1, page_offset=4090, size=8)], input_batch_ends=[1]),
     "host call fetch exceeds page bounds"),
]


@pytest.mark.parametrize("name, break_rule, message", RULES, ids=[rule[0] for rule in RULES])
def test_each_broken_rule_has_its_exact_message(name, break_rule, message):
    app = small_app()
    break_rule(app)
    with pytest.raises(qp.InvalidError) as caught:
        app.validate()
    assert caught.value.message == message and str(caught.value) == message
    with pytest.raises(qp.InvalidError, match=f"^{message}$"):
        app.write()


def test_a_valid_package_with_host_calls_validates_and_reads_back():
    app = small_app()
    with_call(app, inputs=host_slices(5), input_batch_ends=[2, 5], outputs=host_slices(1), output_batch_ends=[1])
    app.validate()
    assert qp.Application.read(app.write()) == app


@pytest.mark.parametrize("batch_ends, slice_count, message", [
    ([2, 5], 5, None),
    ([], 0, None),
    ([0], 0, "host call c has invalid input batch boundary 0"),
    ([3, 3], 4, "host call c has invalid input batch boundary 3"),
    ([2], 5, "host call c input batches cover 2 of 5 slices"),
])
def test_validate_host_batch_ends(batch_ends, slice_count, message):
    call = qp.HostCall(name="c")
    if message is None:
        assert qp.validate_host_batch_ends(call, "input", batch_ends, slice_count) is None
    else:
        with pytest.raises(qp.InvalidError, match=f"^{message}$"):
            qp.validate_host_batch_ends(call, "input", batch_ends, slice_count)
