#include <qor_package/export/gzip_sink.hpp>

#include <zlib.h>

#include <algorithm>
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

namespace {

// A raw deflate stream per thread, reset for each part: starting one allocates its window and
// hash tables (some 300 KiB), which a part of a few hundred KiB would pay again each time.
class PartStream {
public:
    PartStream() {
        const int status = deflateInit2(&z_, compression_level, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
        if (status == Z_MEM_ERROR) throw std::bad_alloc();
        if (status != Z_OK) throw std::runtime_error("zlib: cannot start a deflate stream");
    }
    ~PartStream() { deflateEnd(&z_); }
    PartStream(const PartStream&) = delete;
    PartStream& operator=(const PartStream&) = delete;

    void deflate_into(std::string_view text, std::string& out) {
        if (deflateReset(&z_) != Z_OK) throw std::runtime_error("zlib: deflate stream failed");
        out.clear();
        constexpr std::size_t most = std::size_t{1} << 30;  // zlib counts in 32-bit units
        std::size_t done = 0;
        do {
            const std::size_t take = std::min(text.size() - done, most);
            const bool last = done + take == text.size();
            z_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data() + done));
            z_.avail_in = static_cast<uInt>(take);
            do {
                // Room for what deflate gives at most for what is left, and the flush's marker.
                const std::size_t at = out.size();
                const std::size_t room = deflateBound(&z_, z_.avail_in) + 16;
                out.resize(at + room);
                z_.next_out = reinterpret_cast<Bytef*>(out.data() + at);
                z_.avail_out = static_cast<uInt>(room);
                if (deflate(&z_, last ? Z_SYNC_FLUSH : Z_NO_FLUSH) == Z_STREAM_ERROR) {
                    throw std::runtime_error("zlib: deflate stream failed");
                }
                out.resize(at + room - z_.avail_out);
            } while (z_.avail_out == 0 || z_.avail_in != 0);
            done += take;
        } while (done < text.size());
    }

private:
    z_stream z_{};
};

void put_le32(ByteSink& out, std::uint32_t value) {
    const char bytes[4] = {static_cast<char>(value & 0xff), static_cast<char>((value >> 8) & 0xff),
                           static_cast<char>((value >> 16) & 0xff), static_cast<char>((value >> 24) & 0xff)};
    out.append({bytes, 4});
}

}  // namespace

void deflate_part(std::string_view text, GzipPart& part) {
    thread_local PartStream stream;
    stream.deflate_into(text, part.deflated);
    part.crc = 0;
    for (std::string_view rest = text; !rest.empty();) {
        const std::string_view piece = rest.substr(0, std::size_t{1} << 30);
        part.crc = static_cast<std::uint32_t>(
            crc32_z(part.crc, reinterpret_cast<const Bytef*>(piece.data()), piece.size()));
        rest.remove_prefix(piece.size());
    }
    part.size = text.size();
}

GzipParts::GzipParts(ByteSink& out) : out_(out) {
    // Deflate, no name or time, the fastest level's flag (as zlib writes it), Unix.
    constexpr char header[10] = {'\x1f', '\x8b', 8, 0, 0, 0, 0, 0, 4, 3};
    out_.append({header, sizeof header});
}

void GzipParts::append(const GzipPart& part) {
    out_.append(part.deflated);
    crc_ = static_cast<std::uint32_t>(crc32_combine(crc_, part.crc, static_cast<z_off_t>(part.size)));
    size_ += part.size;
}

void GzipParts::finish() {
    if (finished_) return;
    finished_ = true;
    constexpr char last_block[2] = {3, 0};  // an empty final block of fixed codes
    out_.append({last_block, sizeof last_block});
    put_le32(out_, crc_);
    put_le32(out_, static_cast<std::uint32_t>(size_));  // the length modulo 2^32, as gzip keeps it
}

bool names_gzip(std::string_view path) noexcept { return path.ends_with(".gz"); }

}  // namespace qor_package
