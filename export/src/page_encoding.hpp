// What the HTML pages share: their data made safe inside a script element, binary planes as
// base64, texts made safe in HTML, and the template whose markers become the page's parts.
#pragma once

#include <array>
#include <functional>
#include <string>
#include <string_view>

#include <qor_package/export/byte_sink.hpp>

namespace qor_package::page_encoding {

// Passes JSON on with '<', '>' and '&' as \u escapes. They only occur inside JSON strings,
// where the escape means the same character, and without them no text of the data can close
// the script element ("</script>") or open a comment in it.
class ScriptSafeSink final : public ByteSink {
public:
    explicit ScriptSafeSink(ByteSink& inner) : inner_(inner) {}
    void append(std::string_view bytes) override;

private:
    ByteSink& inner_;
};

// RFC 4648 base64 with padding on the way to another sink, as the bytes come; finish() writes
// the last one or two bytes with their padding.
class Base64Sink final : public ByteSink {
public:
    explicit Base64Sink(ByteSink& out) : out_(out) {}
    void append(std::string_view bytes) override;
    void finish();

private:
    void put(const unsigned char* group);
    void flush();

    ByteSink& out_;
    std::array<unsigned char, 3> pending_{};
    std::size_t held_ = 0;
    std::string text_ = std::string(64 * 1024, '\0');  // a multiple of 4, so whole groups fit
    std::size_t used_ = 0;
};

// `&`, `<`, `>`, `"` and `'` as HTML character references.
[[nodiscard]] std::string html_escaped(std::string_view text);

// Writes `page` with each marker @QOR_NAME@ replaced by what `fill(marker, sink)` writes; a
// marker that `fill` does not know (it returns false) stays as it is.
void write_template(std::string_view page, const std::function<bool(std::string_view marker, ByteSink& sink)>& fill,
                    ByteSink& sink);

}  // namespace qor_package::page_encoding
