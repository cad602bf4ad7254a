// Escaping of texts for diagnostic output: texts and error descriptions can come from
// files, so quotes, backslashes, control characters and bytes that are not UTF-8 are
// written as escapes rather than passed to a terminal.
#pragma once

#include <string>
#include <string_view>

namespace qor_package {

// `"` and `\` become `\"` and `\\`; \n, \r, \t keep their short escapes; other control
// characters, DEL and bytes outside valid UTF-8 become \xNN. Valid UTF-8 passes unchanged.
std::string escape_text(std::string_view text);

}  // namespace qor_package
