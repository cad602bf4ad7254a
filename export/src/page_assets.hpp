// The HTML report page's template, script and styles: the files of export/html/,
// embedded into the export library at build time (html/embed.cmake). The template marks where the page's
// title, styles, data and script go with @QOR_TITLE@, @QOR_STYLE@, @QOR_DATA@ and @QOR_SCRIPT@.
#pragma once

#include <cstddef>
#include <string_view>

namespace qor_package::page_assets {

[[nodiscard]] std::string_view html_template() noexcept;
[[nodiscard]] std::string_view script() noexcept;
[[nodiscard]] std::string_view style() noexcept;

}  // namespace qor_package::page_assets
