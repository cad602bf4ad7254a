// Gzip compression on the way to another sink: what is appended goes out compressed as it
// comes, so a trace of any size is never whole in memory, compressed or not. Trace viewers
// (Perfetto, Chromium's DevTools) open .json.gz files directly.
//
//   GzipSink gzip(file);
//   write_chrome_trace(report, gzip);
//   gzip.finish();   // the gzip trailer; then commit the file
#pragma once

#include <memory>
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

// Whether an output of that name is meant to be gzip ("trace.json.gz").
[[nodiscard]] bool names_gzip(std::string_view path) noexcept;

}  // namespace qor_package
