// Why a command failed on one file, and the --json status line that says so.
#pragma once

#include <string>
#include <string_view>
#include <variant>

#include <qor_package/error.hpp>
#include <qor_package/export/byte_sink.hpp>
#include <qor_package/export/json_codec.hpp>
#include <qor_package/export/json_writer.hpp>

#include "tool_rule.hpp"

namespace qor_package::cli {

// An error of the library, a JSON input of the wrong form, or a refusal of the tool's own.
using Failure = std::variant<PackageError, JsonFormError, ToolRefusal>;
[[nodiscard]] std::string failure_message(const Failure& failure);

// The error object of the --json outputs (write_error_json of the JSON codec); a refusal of the
// tool is {"kind":"Invalid","message":...,"rule":...} with a code of ToolRule.
void write_error_json(JsonWriter& json, const Failure& failure);
// One status line: {"file":...,"ok":true} or {"file":...,"ok":false,"error":{...}}, then
// "hint":"..." when there is one (what the file is, when that explains the failure). An Io
// error that names no file concerns `file` (but standard input or output, "-").
void write_status_line(ByteSink& sink, std::string_view file, const Failure* failure, std::string_view hint = {});

}  // namespace qor_package::cli
