// UTF-8 checking of texts read from messages (the wire library does not check them).
#pragma once

#include <optional>
#include <string_view>

#include "qor_package/error.hpp"

namespace qor_package {

// The first UTF-8 fault of `text`, or nothing when it is valid. `valid_up_to` is the length
// of the valid prefix; `error_len` the length of the invalid sequence (1 to 3), absent when
// the text ends inside a sequence that could still be completed.
[[nodiscard]] std::optional<Utf8Error> find_utf8_error(std::string_view text) noexcept;

}  // namespace qor_package
