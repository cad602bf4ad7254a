// Runs the official `capnp` tool from the package format's unit tests: an independent
// implementation of the encoding, used to decode what the writer produced and to encode odd
// messages from text. Needs the compile definitions QOR_PACKAGE_CAPNP_TOOL and
// QOR_PACKAGE_TEST_TMPDIR. File names carry the process id and a counter, so tests running
// in parallel processes do not collide.
//
//   package_capnp::SchemaFile schema(my_schema_text);            // removed at scope end
//   auto bytes = package_capnp::encode(schema.path(), "Root", "(formatVersion = 5)");
//   std::string text = package_capnp::decode(QOR_PACKAGE_SCHEMA, "Application", bytes);
#pragma once

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace qor_package::test::package_capnp {

// A path under the test tmp dir that no other test, in this process or another, uses.
inline std::filesystem::path unique_tmp_path(std::string_view stem, std::string_view extension = "") {
    static std::atomic<unsigned> counter{0};
    return std::filesystem::path(QOR_PACKAGE_TEST_TMPDIR) /
           ("package-" + std::string(stem) + "-" + std::to_string(::getpid()) + "-" + std::to_string(counter++) +
            std::string(extension));
}

// A file that exists for the lifetime of the object.
class TempFile {
public:
    explicit TempFile(std::string_view stem, std::string_view extension = "")
        : path_(unique_tmp_path(stem, extension)) {}
    TempFile(std::string_view stem, std::string_view extension, std::span<const std::uint8_t> content)
        : TempFile(stem, extension) {
        std::ofstream out(path_, std::ios::binary);
        out.write(reinterpret_cast<const char*>(content.data()), static_cast<std::streamsize>(content.size()));
    }
    ~TempFile() {
        std::error_code ignored;
        std::filesystem::remove(path_, ignored);
    }
    TempFile(const TempFile&) = delete;
    TempFile& operator=(const TempFile&) = delete;

    [[nodiscard]] const std::filesystem::path& path() const { return path_; }
    [[nodiscard]] std::vector<std::uint8_t> bytes() const {
        std::ifstream in(path_, std::ios::binary);
        return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    }

private:
    std::filesystem::path path_;
};

// A schema written for one test; the tool reads it by path.
class SchemaFile : public TempFile {
public:
    explicit SchemaFile(std::string_view text)
        : TempFile("schema", ".capnp", std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size())) {}
};

struct ToolRun {
    int status = -1;
    std::vector<std::uint8_t> out;
    std::string err;
};

// Runs `capnp <command> <schema> <type>` with `input` on stdin.
inline ToolRun run(std::string_view command, const std::filesystem::path& schema, std::string_view type,
                   std::span<const std::uint8_t> input) {
    const TempFile in("stdin", "", input);
    const TempFile out("stdout");
    const TempFile err("stderr");
    auto quoted = [](const std::string& s) { return "'" + s + "'"; };
    const std::string line = quoted(QOR_PACKAGE_CAPNP_TOOL) + " " + std::string(command) + " " +
                             quoted(schema.string()) + " " + std::string(type) + " < " + quoted(in.path().string()) +
                             " > " + quoted(out.path().string()) + " 2> " + quoted(err.path().string());
    const int raw = std::system(line.c_str());
    ToolRun result;
    result.status = raw != -1 && WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    result.out = out.bytes();
    const std::vector<std::uint8_t> err_bytes = err.bytes();
    result.err.assign(err_bytes.begin(), err_bytes.end());
    return result;
}

// The message that `capnp encode` makes of `text`; a failure of the tool fails the test.
inline std::vector<std::uint8_t> encode(const std::filesystem::path& schema, std::string_view type,
                                        std::string_view text) {
    ToolRun result = run("encode", schema, type, std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
    EXPECT_EQ(result.status, 0) << "capnp encode " << type << " failed: " << result.err << "\ninput: " << text;
    return std::move(result.out);
}

// The text that `capnp decode --short` prints for `bytes`: one line per message.
inline std::string decode(const std::filesystem::path& schema, std::string_view type,
                          std::span<const std::uint8_t> bytes) {
    const ToolRun result = run("decode --short", schema, type, bytes);
    EXPECT_EQ(result.status, 0) << "capnp decode " << type << " failed: " << result.err;
    return {result.out.begin(), result.out.end()};
}

// `bytes` as a Data literal of the text format, by default with a terminating NUL: for a
// Data field that stands where the reader expects a Text, so the bytes need not be UTF-8.
inline std::string text_as_data(std::string_view bytes, bool terminated = true) {
    static constexpr char hex[] = "0123456789abcdef";
    std::string out = "0x\"";
    auto put = [&](unsigned char c) {
        out += hex[c >> 4];
        out += hex[c & 15];
        out += ' ';
    };
    for (const char c : bytes) put(static_cast<unsigned char>(c));
    if (terminated) put(0);
    if (out.back() == ' ') out.pop_back();
    return out + "\"";
}

}  // namespace qor_package::test::package_capnp
