// Pieces of the package encoding that sit below Application::write and Application::read.
// Internal: they take generated Cap'n Proto builder and reader types, which the public
// headers never expose.
#pragma once

#include "capnp_compat.hpp"

#include <span>

#include "package.capnp.h"
#include "qor_package/error.hpp"
#include "qor_package/model.hpp"

namespace qor_package {

// Fills element i of `list` from bindings[i]: name, dtype, shape, then slices. The list must
// have been created with exactly bindings.size() elements; lengths must have been checked
// against the wire limits (see check_wire_sizes).
void write_bindings(capnp::List<wire::Binding>::Builder list, std::span<const Binding> bindings);

// Decodes the root's host exchange (the all-default struct when the pointer is null or
// absent): startup_mark, command_page, command_offset, pages, attach_order, then the calls,
// each as name, command, phases, invocations, inputs, outputs, input_batch_ends,
// output_batch_ends. May throw kj::Exception (run it inside wire_io::decode_message).
[[nodiscard]] Result<HostExchange> read_host_exchange(wire::HostExchange::Reader reader);

// Capnp when any text, byte list or list of `application` is longer than a message list can
// hold; run before the message is built, so that nothing is truncated.
[[nodiscard]] Result<void> check_wire_sizes(const Application& application);

}  // namespace qor_package
