// Where the exporters write: a sink of bytes that the caller provides (a file, standard output,
// a string, a compressor in front of one of those).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <streambuf>
#include <string>
#include <string_view>

#include <qor_package/files.hpp>

namespace qor_package {

// Where text and bytes go: a buffered writer that remembers its first failure.
class ByteSink {
public:
    virtual ~ByteSink() = default;
    virtual void append(std::string_view bytes) = 0;
    // The columns of the terminal the bytes are shown on, which tables fit (table.hpp); none
    // for a file, a pipe or a string.
    [[nodiscard]] virtual std::optional<std::size_t> columns() const { return std::nullopt; }
};

// Collects everything in a string (tests, and small outputs built before they are written).
class StringSink final : public ByteSink {
public:
    void append(std::string_view bytes) override { text.append(bytes); }
    std::string text;
};

// Bytes into a FileWriter (a file written atomically, files.hpp): the writer keeps the first
// failure, and its commit() reports it.
class FileWriterSink final : public ByteSink {
public:
    explicit FileWriterSink(FileWriter& file) : file_(file) {}
    void append(std::string_view bytes) override {
        (void)file_.write({reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()});
    }

private:
    FileWriter& file_;
};

// An output stream buffer that passes everything written to it straight on to a ByteSink,
// so that the library's stream writers write into an OutputFile (which buffers small pieces
// and writes large ones as they come).
class SinkStreamBuf final : public std::streambuf {
public:
    explicit SinkStreamBuf(ByteSink& sink) : sink_(sink) {}

protected:
    std::streamsize xsputn(const char* bytes, std::streamsize count) override {
        sink_.append({bytes, static_cast<std::size_t>(count)});
        return count;
    }
    int_type overflow(int_type c) override {
        if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
        const char byte = traits_type::to_char_type(c);
        sink_.append({&byte, 1});
        return c;
    }

private:
    ByteSink& sink_;
};

}  // namespace qor_package
