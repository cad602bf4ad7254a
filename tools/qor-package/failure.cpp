/*
 * Turns a Failure into text or JSON by testing which alternative the variant holds. Errors of the
 * library are passed on to its own message and writer functions, and only the tool's refusals are
 * written out here. The status line wraps the same error object with the file's name, so both
 * forms of JSON output agree.
 */
#include "failure.hpp"

#include <array>

#include <qor_package/fields.hpp>

namespace qor_package::cli {

std::string failure_message(const Failure& failure) {
    if (const auto* error = std::get_if<PackageError>(&failure)) return error->message();
    if (const auto* form = std::get_if<JsonFormError>(&failure)) return form->what();
    // The last alternative is taken without a test: a type added to Failure would make this
    // std::get throw until it gets a branch above.
    return std::get<ToolRefusal>(failure).message;
}

void write_error_json(JsonWriter& json, const Failure& failure) {
    if (const auto* error = std::get_if<PackageError>(&failure)) return qor_package::write_error_json(json, *error);
    if (const auto* form = std::get_if<JsonFormError>(&failure)) return qor_package::write_error_json(json, *form);
    // The form of an Invalid error of the library, with a rule of the tool's.
    static_assert(field_names<ToolRefusal>() == std::array<std::string_view, 2>{"message", "rule"},
                  "the members written below are the refusal's fields");
    const auto& refusal = std::get<ToolRefusal>(failure);
    json.begin_object();
    json.member("kind", to_string(PackageError::Kind::Invalid));
    json.member("message", refusal.message);
    json.member("rule", enumerant_name(refusal.rule));
    json.end_object();
}

// A null failure means success.
void write_status_line(ByteSink& sink, std::string_view file, const Failure* failure, std::string_view hint) {
    if (const auto* error = failure ? std::get_if<PackageError>(failure) : nullptr;
        error && error->io_error() && error->path().empty() && file != "-") {
        // The tool's own file layer reports the operating system's error alone: it concerns the file.
        const Failure named = PackageError::io(*error->io_error(), std::string(file));
        // `named` is a local, which is enough because the line is written before this call
        // returns.
        return write_status_line(sink, file, &named, hint);
    }
    // The compact style keeps the object on one line, as JSON Lines needs.
    JsonWriter json(sink, JsonWriter::Style::compact);
    json.begin_object();
    json.member("file", file);
    json.member("ok", failure == nullptr);
    if (failure != nullptr) {
        json.key("error");
        write_error_json(json, *failure);
    }
    if (!hint.empty()) json.member("hint", hint);
    json.end_object();
    json.finish();
}

}  // namespace qor_package::cli
