#include "packet_bundles.hpp"

#include <algorithm>
#include <new>

#include <zlib.h>
#include <zstd.h>

#include "proto_writer.hpp"

namespace qor_package::trace_events {

namespace {

// Field numbers of schema/perfetto_trace.proto.
constexpr std::uint32_t trace_packet = 1;             // Trace.packet
constexpr std::uint32_t compressed_packets = 50;      // TracePacket.compressed_packets (zlib)
constexpr std::uint32_t zstd_compressed_packets = 133;

// zstd's fastest level is both faster and tighter than zlib's: a full device's 310 MB of
// packets take 0.37 s of CPU to 51 MB, where zlib level 1 takes 1.15 s to 58 MB.
constexpr int zstd_level = 1;
constexpr int zlib_level = 1;

}  // namespace

BundleCompressor::BundleCompressor(PerfettoPackets packets) : packets_(packets) {
    if (packets_ == PerfettoPackets::zstd) {
        state_ = ZSTD_createCCtx();
        if (state_ == nullptr) throw std::bad_alloc();
    } else if (packets_ == PerfettoPackets::deflated) {
        auto* stream = new z_stream{};
        if (deflateInit(stream, zlib_level) != Z_OK) {
            delete stream;
            throw std::bad_alloc();
        }
        state_ = stream;
    }
}

BundleCompressor::~BundleCompressor() {
    if (packets_ == PerfettoPackets::zstd) {
        ZSTD_freeCCtx(static_cast<ZSTD_CCtx*>(state_));
    } else if (packets_ == PerfettoPackets::deflated) {
        auto* stream = static_cast<z_stream*>(state_);
        deflateEnd(stream);
        delete stream;
    }
}

void BundleCompressor::compress(std::string_view bundle, std::string& packet) {
    packet.clear();
    if (packets_ == PerfettoPackets::plain) {
        packet.assign(bundle);
        return;
    }
    std::uint32_t field = compressed_packets;
    if (packets_ == PerfettoPackets::zstd) {
        field = zstd_compressed_packets;
        auto* context = static_cast<ZSTD_CCtx*>(state_);
        compressed_.resize(ZSTD_compressBound(bundle.size()));
        const std::size_t size =
            ZSTD_compressCCtx(context, compressed_.data(), compressed_.size(), bundle.data(), bundle.size(), zstd_level);
        // With room for the bound, zstd fails only for want of memory.
        if (ZSTD_isError(size)) throw std::bad_alloc();
        compressed_.resize(size);
    } else {
        auto* stream = static_cast<z_stream*>(state_);
        deflateReset(stream);
        compressed_.resize(deflateBound(stream, static_cast<uLong>(bundle.size())));
        stream->next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bundle.data()));
        stream->avail_in = static_cast<uInt>(bundle.size());
        stream->next_out = reinterpret_cast<Bytef*>(compressed_.data());
        stream->avail_out = static_cast<uInt>(compressed_.size());
        deflate(stream, Z_FINISH);  // the bound leaves room for all of it
        compressed_.resize(compressed_.size() - stream->avail_out);
    }
    // The packet: its tag and length, then the bundle's field, tag, length and bytes.
    char inner[ProtoWriter::max_prefix];
    const std::size_t inner_size = ProtoWriter::length_prefix(field, compressed_.size(), inner);
    char outer[ProtoWriter::max_prefix];
    packet.append(outer, ProtoWriter::length_prefix(trace_packet, inner_size + compressed_.size(), outer));
    packet.append(inner, inner_size);
    packet.append(compressed_);
}

PacketBundles::PacketBundles(ByteSink& sink, PerfettoPackets packets, unsigned jobs) : sink_(sink), packets_(packets) {
    // The caller's thread encodes the packets; the others compress. Compressing is a fifth of
    // encoding's work, so two threads keep up with it and more would only hold memory (a
    // compressor's state and two bundles each). Plain packets need none.
    constexpr unsigned most_threads = 2;
    const unsigned threads = packets == PerfettoPackets::plain || jobs <= 1 ? 0 : std::min(jobs - 1, most_threads);
    if (threads == 0) {
        inline_ = std::make_unique<BundleCompressor>(packets);
        return;
    }
    ring_.resize(2 * std::size_t{threads} + 1);
    threads_.reserve(threads);
    for (unsigned k = 0; k < threads; ++k) threads_.emplace_back([this] { work(); });
}

PacketBundles::~PacketBundles() { stop(); }

void PacketBundles::put(std::string_view bundle) {
    if (threads_.empty()) {
        if (packets_ == PerfettoPackets::plain) {
            sink_.append(bundle);
        } else {
            inline_->compress(bundle, packet_);
            sink_.append(packet_);
        }
        return;
    }
    std::unique_lock lock(mutex_);
    // The bundles already compressed go out first; with the ring full, the oldest is waited for.
    while (written_ < put_ && (ring_[written_ % ring_.size()].done || put_ - written_ == ring_.size())) {
        write_oldest(lock);
    }
    // The slot is free (written): no thread touches it until put_ counts it.
    Slot& slot = ring_[put_ % ring_.size()];
    lock.unlock();
    slot.bundle.assign(bundle);
    lock.lock();
    slot.done = false;
    ++put_;
    queued_.notify_one();
}

void PacketBundles::finish() {
    if (threads_.empty()) return;
    {
        std::unique_lock lock(mutex_);
        while (written_ < put_) write_oldest(lock);
    }
    stop();
    threads_.clear();  // joined
}

void PacketBundles::write_oldest(std::unique_lock<std::mutex>& lock) {
    Slot& slot = ring_[written_ % ring_.size()];
    done_.wait(lock, [&] { return slot.done || failure_; });
    if (failure_) std::rethrow_exception(failure_);
    // Written, the slot is neither taken up nor filled again until written_ moves past it.
    lock.unlock();
    sink_.append(slot.packet);
    lock.lock();
    ++written_;
}

void PacketBundles::work() {
    try {
        BundleCompressor compressor(packets_);
        std::unique_lock lock(mutex_);
        for (;;) {
            queued_.wait(lock, [&] { return stopping_ || taken_ < put_; });
            if (stopping_) return;
            Slot& slot = ring_[taken_++ % ring_.size()];
            lock.unlock();
            compressor.compress(slot.bundle, slot.packet);
            lock.lock();
            slot.done = true;
            done_.notify_all();
        }
    } catch (...) {
        const std::lock_guard lock(mutex_);
        if (!failure_) failure_ = std::current_exception();
        done_.notify_all();
    }
}

void PacketBundles::stop() noexcept {
    const std::lock_guard lock(mutex_);
    stopping_ = true;
    queued_.notify_all();
}

}  // namespace qor_package::trace_events
