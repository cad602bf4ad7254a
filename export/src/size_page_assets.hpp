// The HTML size page's template, script and styles: export/html/size.*, embedded into the
// export library at build time (html/embed.cmake). The template marks where the page's title,
// styles, data, names, maps and script go with @QOR_TITLE@, @QOR_STYLE@, @QOR_DATA@,
// @QOR_NAMES@, @QOR_MAPS@ and @QOR_SCRIPT@.
#pragma once

#include <string_view>

namespace qor_package::size_page_assets {

[[nodiscard]] std::string_view html_template() noexcept;
[[nodiscard]] std::string_view script() noexcept;
[[nodiscard]] std::string_view style() noexcept;

}  // namespace qor_package::size_page_assets
