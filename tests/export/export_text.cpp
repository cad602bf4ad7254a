/*
 * Inflates one gzip stream held in memory into a string, a 64 KiB chunk at a time; input that is
 * damaged, cut short or followed by more bytes fails an expectation, yet what was decoded is still
 * returned.
 */
#include "export_text.hpp"

#include <gtest/gtest.h>
#include <zlib.h>

namespace export_test {

std::string gunzip(std::string_view compressed) {
    z_stream stream{};
    EXPECT_EQ(inflateInit2(&stream, 15 + 16), Z_OK);
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(compressed.data()));
    stream.avail_in = static_cast<uInt>(compressed.size());
    std::string out;
    int status = Z_OK;
    // With input cut short, inflate stops making progress and returns Z_BUF_ERROR, which ends the
    // loop.
    while (status == Z_OK) {
        char chunk[65536];
        stream.next_out = reinterpret_cast<Bytef*>(chunk);
        stream.avail_out = sizeof chunk;
        status = inflate(&stream, Z_NO_FLUSH);
        out.append(chunk, sizeof chunk - stream.avail_out);
    }
    EXPECT_EQ(status, Z_STREAM_END) << "not a whole gzip stream";
    EXPECT_EQ(stream.avail_in, 0u) << "bytes after the gzip stream";
    inflateEnd(&stream);
    return out;
}

}  // namespace export_test
