#include <qor_package/export/gzip_sink.hpp>

#include <zlib.h>

#include <new>
#include <stdexcept>
#include <string>

namespace qor_package {

namespace {

// The fastest level: a trace is text with few distinct words, which even level 1 shrinks
// about tenfold, and the higher levels cost several times the time of writing the JSON.
constexpr int compression_level = Z_BEST_SPEED;
constexpr int gzip_window = 15 + 16;  // 32 KiB window, with a gzip header and trailer
constexpr std::size_t chunk_size = 256 * 1024;

}  // namespace

struct GzipSink::Stream {
    explicit Stream(ByteSink& sink) : out(sink), chunk(new char[chunk_size]) {
        const int status = deflateInit2(&z, compression_level, Z_DEFLATED, gzip_window, 8, Z_DEFAULT_STRATEGY);
        if (status == Z_MEM_ERROR) throw std::bad_alloc();
        if (status != Z_OK) throw std::runtime_error("zlib: cannot start a gzip stream");
    }
    ~Stream() { deflateEnd(&z); }

    // Feeds `input` to the compressor and hands on whatever it produces.
    void deflate_all(std::string_view input, int flush) {
        z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(input.data()));
        z.avail_in = static_cast<uInt>(input.size());
        do {
            z.next_out = reinterpret_cast<Bytef*>(chunk.get());
            z.avail_out = static_cast<uInt>(chunk_size);
            const int status = deflate(&z, flush);
            if (status == Z_STREAM_ERROR) throw std::runtime_error("zlib: gzip stream failed");
            out.append({chunk.get(), chunk_size - z.avail_out});
        } while (z.avail_out == 0 || z.avail_in != 0);
    }

    ByteSink& out;
    std::unique_ptr<char[]> chunk;
    z_stream z{};
    bool finished = false;
};

GzipSink::GzipSink(ByteSink& out) : stream_(std::make_unique<Stream>(out)) {}

GzipSink::~GzipSink() = default;

void GzipSink::append(std::string_view bytes) {
    // zlib counts input in 32-bit units.
    constexpr std::size_t most = std::size_t{1} << 30;
    while (!bytes.empty()) {
        const std::string_view part = bytes.substr(0, most);
        stream_->deflate_all(part, Z_NO_FLUSH);
        bytes.remove_prefix(part.size());
    }
}

void GzipSink::store() {
    // What is pending goes out at the old setting first, as far as the output chunk holds it.
    auto& z = stream_->z;
    int status = Z_OK;
    do {
        z.next_out = reinterpret_cast<Bytef*>(stream_->chunk.get());
        z.avail_out = static_cast<uInt>(chunk_size);
        status = deflateParams(&z, Z_NO_COMPRESSION, Z_DEFAULT_STRATEGY);
        stream_->out.append({stream_->chunk.get(), chunk_size - z.avail_out});
    } while (status == Z_BUF_ERROR);
    if (status != Z_OK) throw std::runtime_error("zlib: gzip stream failed");
}

void GzipSink::finish() {
    if (stream_->finished) return;
    stream_->deflate_all({}, Z_FINISH);
    stream_->finished = true;
}

bool names_gzip(std::string_view path) noexcept { return path.ends_with(".gz"); }

}  // namespace qor_package
