// Gzip compression on the way to another sink: what is appended goes out compressed as it
// comes, so a trace of any size is never whole in memory, compressed or not. Trace viewers
// (Perfetto, Chromium's DevTools) open .json.gz files directly.
//
//   GzipSink gzip(file);
//   write_chrome_trace(report, gzip);
//   gzip.finish();   // the gzip trailer; then commit the file
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include <qor_package/export/byte_sink.hpp>

namespace qor_package {

class GzipSink final : public ByteSink {
public:
    explicit GzipSink(ByteSink& out);
    ~GzipSink() override;
    GzipSink(const GzipSink&) = delete;
    GzipSink& operator=(const GzipSink&) = delete;

    void append(std::string_view bytes) override;
    // From here on, stores the bytes as they are (deflate's stored blocks): for data that
    // hardly repeats (random numbers), which the fastest level would shrink by a few per cent
    // at several times the cost of copying.
    void store();
    // Ends the gzip stream. Nothing may be appended afterwards.
    void finish();

private:
    struct Stream;
    std::unique_ptr<Stream> stream_;
};

// A gzip stream made of parts deflated apart, side by side on several threads, as pigz makes
// one: each part is raw deflate of its own text that ends on a byte boundary (a sync flush)
// and refers to nothing before it, so the parts joined in order after one header, with one
// final empty block and the trailer of the whole text's CRC and length, are one valid gzip
// stream whose decompressed bytes are the texts joined.
//
//   GzipPart part;  deflate_part(text, part);          // any thread
//   GzipParts gzip(file);  gzip.append(part); ...      // in text order
//   gzip.finish();
struct GzipPart {
    std::string deflated;
    std::uint32_t crc = 0;    // of the text
    std::uint64_t size = 0;   // of the text
};

// Deflates `text` into `part` (whose storage is reused) at GzipSink's level.
void deflate_part(std::string_view text, GzipPart& part);

class GzipParts {
public:
    explicit GzipParts(ByteSink& out);  // writes the gzip header
    void append(const GzipPart& part);
    // Ends the stream. Nothing may be appended afterwards.
    void finish();

private:
    ByteSink& out_;
    std::uint32_t crc_ = 0;
    std::uint64_t size_ = 0;
    bool finished_ = false;
};

// Whether an output of that name is meant to be gzip ("trace.json.gz").
[[nodiscard]] bool names_gzip(std::string_view path) noexcept;

}  // namespace qor_package
