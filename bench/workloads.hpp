// The benchmark workloads, generated in memory (no large files in the repository).
//
//   full_device()      1472 tiles, one segment of 0x9c000 bytes each (about 900 MiB), a few
//                      bindings and a host exchange: the size of a whole device's package.
//   many_steps()       1472 tiles with a profile plan of 2000 steps each (short operation and
//                      kernel names, one metadata entry), and the "profile.cycles" output
//                      binding that a profiled run of it fills.
//   realistic_device()  what a compiler makes of a whole device: 1472 tiles, each with a code
//                      segment (256 KiB, 192 KiB of it written) and a data segment (the rest of
//                      the tile's memory, 80 KiB of it written), a profile plan of 2000 steps
//                      (as many_steps), bindings with a slice per tile (activations, weights,
//                      "profile.cycles"), 2000 debug symbols and a debug region per tile: about
//                      800 MiB, half of it segment data and half the plans.
//   runtime_output()   the output of one profiled run of many_steps(), simulated as the device
//                      runs it (simulate.hpp): the tiles side by side on one clock, every k-th
//                      Synchronization step of the tiles one barrier, the counters wrapping
//                      past 2^32 early in the run.
//   parallel_run_output()  the same run with a straggler: tile 700's Compute steps twice as
//                      long in every epoch, what balance, compare and the report page look for.
//   with_exchange_activities()  many_steps() with three activities on every exchange step,
//                      two of them overlapping: what the trace export draws on extra tracks.
//   empty_samples_report()  a profile report of 40 MB whose one tile declares 10^7 samples of
//                      no bytes each (a struct list of zero-sized elements), the rest of the
//                      message unreferenced zeros: the message layer reads it, since such a
//                      list is charged one word per element against a traversal limit of twice
//                      the message's words. What an analysis must not pay for per sample.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <span>
#include <vector>

#include <qor_package/qor_package.hpp>

namespace qor_package::bench {

inline constexpr std::uint32_t device_tiles = 1472;
inline constexpr std::uint32_t steps_per_tile = 2000;
// The tile that parallel_run_output slows.
inline constexpr std::uint32_t straggler_tile = 700;

[[nodiscard]] Application full_device();
[[nodiscard]] Application many_steps();
[[nodiscard]] Application realistic_device();
[[nodiscard]] std::vector<std::uint8_t> runtime_output(const Application& many_steps);
[[nodiscard]] std::vector<std::uint8_t> parallel_run_output(const Application& many_steps);
[[nodiscard]] Application with_exchange_activities(Application many_steps);
[[nodiscard]] std::vector<std::uint8_t> empty_samples_report();

// A byte buffer from malloc, so that its start can be placed on or off an 8-byte boundary.
class RawBytes {
public:
    // A copy of `bytes` starting `misalign` bytes past a 16-byte-aligned address.
    RawBytes(std::span<const std::uint8_t> bytes, std::size_t misalign);

    [[nodiscard]] std::span<const std::uint8_t> span() const noexcept { return {data_, size_}; }

private:
    struct Free {
        void operator()(void* p) const noexcept { std::free(p); }
    };
    std::unique_ptr<std::uint8_t, Free> block_;
    const std::uint8_t* data_ = nullptr;
    std::size_t size_ = 0;
};

// The serialized form of `app`; aborts when writing fails (a workload is always valid).
[[nodiscard]] std::vector<std::uint8_t> package_bytes(const Application& app);

}  // namespace qor_package::bench
