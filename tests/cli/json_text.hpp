// The tool's JSON forms as the tests use them: the error object of a --json status line read
// back into the failure it reports; whole documents as text and gzip outputs read back, as the
// export layer's tests read them (export_text.hpp).
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <optional>
#include <string>
#include <string_view>

#include "export_text.hpp"
#include "failure.hpp"

namespace cli_test {

using export_test::gunzip;
using export_test::to_json_text;

// The failure back from its error object; nullopt for an object of another form. Io errors
// come back in the generic category, as the tool makes them.
[[nodiscard]] std::optional<qor_package::cli::Failure> failure_from_json(const nlohmann::json& error);

}  // namespace cli_test
