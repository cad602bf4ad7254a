// The packets of a Perfetto trace passed on to a sink in bundles, each bundle compressed into
// one packet of its own (zstd_compressed_packets or compressed_packets) or passed on as it is.
// Bundles are compressed on up to `jobs` - 1 threads beside the caller's, which encodes the
// packets and alone writes to the sink, in order: the bytes are the same whatever the number of
// threads.
//
//   PacketBundles bundles(sink, PerfettoPackets::zstd, jobs);
//   bundles.put(packets.bytes());   // a serialized Trace: whole packets, some 512 KiB of them
//   bundles.finish();               // the bundles still compressing, written
//
// At most two bundles per thread are in flight (a few MiB). An exception of a compressing
// thread (std::bad_alloc) is thrown again from put or finish.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <qor_package/export/byte_sink.hpp>
#include <qor_package/export/perfetto_trace.hpp>

namespace qor_package::trace_events {

// Compresses one bundle into the packet that holds it, with its own compressor's state.
class BundleCompressor {
public:
    explicit BundleCompressor(PerfettoPackets packets);
    ~BundleCompressor();
    BundleCompressor(const BundleCompressor&) = delete;
    BundleCompressor& operator=(const BundleCompressor&) = delete;

    // `packet` becomes the encoded TracePacket (with the Trace's field tag) that holds `bundle`.
    void compress(std::string_view bundle, std::string& packet);

private:
    PerfettoPackets packets_;
    void* state_ = nullptr;    // a ZSTD_CCtx or a z_stream
    std::string compressed_;  // the bundle, compressed
};

class PacketBundles {
public:
    PacketBundles(ByteSink& sink, PerfettoPackets packets, unsigned jobs);
    ~PacketBundles();
    PacketBundles(const PacketBundles&) = delete;
    PacketBundles& operator=(const PacketBundles&) = delete;

    void put(std::string_view bundle);
    void finish();

private:
    struct Slot {
        std::string bundle;
        std::string packet;  // compressed
        bool done = false;
    };
    void write_oldest(std::unique_lock<std::mutex>& lock);
    void work();
    void stop() noexcept;

    ByteSink& sink_;
    PerfettoPackets packets_;
    std::unique_ptr<BundleCompressor> inline_;  // without threads
    std::string packet_;                        // its output
    std::vector<Slot> ring_;
    std::mutex mutex_;
    std::condition_variable queued_;  // a bundle to compress (or the end)
    std::condition_variable done_;    // a bundle compressed (or a failure)
    std::uint64_t put_ = 0;           // bundles put
    std::uint64_t taken_ = 0;         // bundles a thread took up
    std::uint64_t written_ = 0;       // bundles written
    bool stopping_ = false;
    std::exception_ptr failure_;
    std::vector<std::jthread> threads_;
};

}  // namespace qor_package::trace_events
