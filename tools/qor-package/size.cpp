// `qor-package size`: where a package's bytes go, and how full its tiles' memory is.
#include <cstdio>

#include "command_support.hpp"
#include "commands.hpp"
#include "package_size_format.hpp"

namespace qor_package::cli {

int run_size(const SizeOptions& options) {
    const Reporter reporter(options.json);
    const auto package = load_package(options.file);
    if (!package) return reporter.fail(options.file, package.error());
    auto size = package_size(package->view);
    if (!size) return reporter.fail(options.file, size.error());
    // Only ever shrinks the list: with `top` at 10 and 4 tiles, a plain resize would append 6
    // value-initialized entries that would be shown as tiles. The cut comes before the output form
    // is chosen, so JSON and text get the same tiles.
    if (options.top && *options.top < size->tiles.size()) size->tiles.resize(*options.top);
    StdoutSink out;
    if (options.json) {
        JsonWriter json(out, JsonWriter::Style::pretty);
        write_json(json, *size);
        json.finish();
    } else {
        write_size_text(*size, display_path(options.file), out);
    }
    std::fflush(stdout);
    return exit_ok;
}

}  // namespace qor_package::cli
