// The JSON form of packages, profile reports and errors.
//
// A record is a JSON object whose keys are exactly its field names in declaration order;
// lists are arrays, enumerations their variant names ("Compute", "PartnerBusy"), bytes
// (Segment.data) a string of lower-case hexadecimal digits without separators, and every
// number a JSON integer (exact over the whole unsigned 64-bit range).
//
// Decoding is strict: an unknown or missing key, a value of the wrong type, a number out of
// the field's range or a malformed hexadecimal string is refused with a JsonFormError that
// names the path of the offending value, such as tiles[0].segments[1].data.
//
//   auto app = application_from_json_text(text);   // std::expected<Application, JsonFormError>
//   JsonWriter json(sink, JsonWriter::Style::pretty);
//   write_json(json, *app);
#pragma once

#include <expected>
#include <functional>
#include <optional>
#include <vector>
#include <iosfwd>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <variant>

#include <qor_package/profile_walk.hpp>
#include <qor_package/qor_package.hpp>

#include <qor_package/export/json_writer.hpp>

namespace qor_package {

// A JSON document that does not have the form of a record.
struct JsonFormError {
    std::string path;  // empty for the document as a whole
    std::string message;

    // "<path>: <message>", or "document: <message>" for the document itself.
    [[nodiscard]] std::string what() const;
    friend bool operator==(const JsonFormError&, const JsonFormError&) = default;
};

}  // namespace qor_package

template <>
struct qor_package::Fields<qor_package::JsonFormError> {
    static constexpr std::string_view name = "JsonFormError";
    static constexpr std::tuple fields{field("path", &JsonFormError::path),
                                       field("message", &JsonFormError::message)};
};

namespace qor_package {

void write_json(JsonWriter& json, const Application& application);
// The same document as for package.to_application(), written from the view, its tiles and
// plans formatted on up to `jobs` threads (the same text whatever their number). A mapped
// file's pages are given back as they are written.
void write_json(JsonWriter& json, const PackageView& package, unsigned jobs = 1);
void write_json(JsonWriter& json, const ProfileReport& report);
// The same document for the tiles at `tiles` (positions in the report's tile list), in that
// order, of an owned report or a view. With several `jobs` the samples are formatted on that
// many threads, parts of a tile at a time (the same text whatever their number); with one they
// stream out as they are formatted.
template <ProfileReportForm Report>
void write_json(JsonWriter& json, const Report& report, std::span<const std::uint32_t> tiles, unsigned jobs = 1);
void write_json(JsonWriter& json, const ProfileStep& step);
// Parts of a package as its JSON form writes them, for documents that show a package a part at
// a time (info --json): a list of records as an array, a record as an object.
template <Record R>
void write_json(JsonWriter& json, std::span<const R> records);
void write_json(JsonWriter& json, const HostExchange& host);
// Statistics, comparisons and balance: doubles as the shortest text that reads back the same, an
// absent value as null, a key as the text or number it holds.
void write_json(JsonWriter& json, const ProfileStatistics& statistics);
void write_json(JsonWriter& json, const ProfileComparison& comparison);
// What a gate on a comparison (compare --fail-above) judged.
struct ComparisonGate {
    double fail_above = 0;                   // the percentage
    std::optional<std::uint64_t> min_cycles;  // keys below it on both sides are not judged
    bool span_grew_above = false;            // the span grew by more
    std::span<const GroupKey> grew_above;    // the keys whose cycles grew by more
};
// The files compared, each side's as they were named.
struct ComparedFiles {
    std::span<const std::string> base;
    std::span<const std::string> changed;
};
// The comparison of `compare --json`: the same document led by "base_files" and "new_files",
// and with a gate ended by the members "fail_above", "min_cycles", "span_grew_above" and
// "grew_above".
void write_json(JsonWriter& json, const ProfileComparison& comparison, const ComparedFiles& files,
                const ComparisonGate* gate);
void write_json(JsonWriter& json, const ProfileBalance& balance);
// The figures of `qor-package size`, and one change of `qor-package diff` (a change's values:
// nothing as null, an enumerant by name, a record's fields as an object, bytes as {"size": n}).
void write_json(JsonWriter& json, const PackageSize& size);
// The memory figures of `qor-package size --by`, `size OLD NEW` and `size --map`: the records
// of memory_map.hpp, a segment that is absent as null.
void write_json(JsonWriter& json, const DeviceMemoryMap& map);
void write_json(JsonWriter& json, const MemoryMapDiff& diff);
void write_json(JsonWriter& json, const TileMemoryMap& map);
void write_json(JsonWriter& json, const PackageChange& change);

// The error object of the --json outputs: "kind", the variant's name, then the fields of its
// payload in declaration order (Fields of the payload; IoErrorFields for Io), after the
// error's readable "message" when the payload has no field of that name:
//   {"kind":"Invalid","message":...,"rule":"duplicate_physical_tile"}
//   {"kind":"Capnp","message":...,"type":"failed","description":...}
//   {"kind":"Utf8","message":...,"valid_up_to":n,"error_len":n|null}
//   {"kind":"SchemaEnum","message":...,"value":n}
//   {"kind":"Io","code":errno,"message":...,"path":...}   (the operating system's message;
//                                                        the file, null when none is named)
void write_error_json(JsonWriter& json, const PackageError& error);
// A JSON input of the wrong form: {"kind":"Json","path":...,"message":...}.
void write_error_json(JsonWriter& json, const JsonFormError& form);

// Decoding (json_decoder.cpp) takes the text as it comes, in any amount of it: a syntax error,
// or nesting deeper than 64 objects and arrays, is a JsonFormError without a path, named by
// its line and column; a value of the wrong form one with the path of the value.
[[nodiscard]] std::expected<Application, JsonFormError> application_from_json_text(std::string_view text);
[[nodiscard]] std::expected<ProfileReport, JsonFormError> report_from_json_text(std::string_view text);
// The same as application_from_json_text for a document read from `input` as it arrives: the
// text is never held whole, and each segment's hexadecimal data become bytes as they are
// read, so a package's document needs little more memory than the package. A read error
// shows as a syntax error here (the stream ends early); the caller knows its cause.
[[nodiscard]] std::expected<Application, JsonFormError> application_from_json_stream(std::istream& input);

// A package's document in the layout that dump writes it, in parts that decode on several
// threads: every field of the package but its profile plans, and each plan's text.
struct PackageJsonParts {
    Application package;                   // profile_tiles empty
    std::vector<std::string_view> plans;   // into the document, in order
};
// `text` cut where dump's layout puts each tile and each plan on lines of its own, the marks
// found and the tiles decoded on up to `jobs` threads; `release(part)` is told of each part of
// the text once it is done with (on any thread: a mapped document gives its pages back). The
// parts decode exactly when the document does, to the same records. nullopt when the text is
// not laid out so, or any part does not decode: application_from_json_text (or _stream) then
// gives the document's records or its error.
[[nodiscard]] std::optional<PackageJsonParts> package_json_parts(
    std::string_view text, unsigned jobs, const std::function<void(std::string_view)>& release = {});
// A plan's text from PackageJsonParts decoded into `plan`; false when it does not decode.
[[nodiscard]] bool plan_from_json_part(std::string_view text, TileProfilePlan& plan);

}  // namespace qor_package
