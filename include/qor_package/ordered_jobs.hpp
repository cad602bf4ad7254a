// ordered_jobs: work split into items that threads produce in any order and the calling thread
// takes in order, each as soon as it and every item before it are ready: a dump formats tiles
// side by side and writes them one after another, a check checks plans side by side and gives
// back their pages in order. What comes out depends only on the items, never on the threads.
//
//   qor_package::ordered_jobs<std::string>(
//       tiles.size(), jobs,
//       [&](std::size_t i, std::string& text) { text.clear(); format(tiles[i], text); },  // any thread
//       [&](std::size_t i, std::string& text) { sink.append(text); });                     // in order
//
// Items live in a ring of slots that is reused, so an item's storage (a string's capacity) is
// kept from one item to the next; at most `ahead` items (2 per thread by default) are produced
// beyond the one the caller takes next, which bounds memory whatever the count. With one job,
// or one item, nothing is started: produce and take alternate on the calling thread. The
// threads are std::jthreads, joined before ordered_jobs returns. An exception thrown by produce
// or take (std::bad_alloc) stops the work and is thrown again from ordered_jobs; take may
// also end the work early by returning false.
#pragma once

#pragma GCC visibility push(default)  // the public API (src/CMakeLists.txt)

#include <algorithm>
#include <condition_variable>
#include <cstddef>
#include <exception>
#include <mutex>
#include <thread>
#include <type_traits>
#include <vector>

namespace qor_package {

// The cores this process may run on (its CPU affinity), at least 1.
[[nodiscard]] unsigned available_cores() noexcept;

template <class Item, class Produce, class Take>
void ordered_jobs(std::size_t count, unsigned jobs, Produce&& produce, Take&& take, std::size_t ahead = 0) {
    // take(i, item) returns void or bool (false: stop).
    const auto taken = [&take](std::size_t i, Item& item) {
        if constexpr (std::is_void_v<decltype(take(i, item))>) {
            take(i, item);
            return true;
        } else {
            return static_cast<bool>(take(i, item));
        }
    };
    const std::size_t threads = std::min<std::size_t>(jobs == 0 ? 1 : jobs, count);
    if (threads <= 1) {
        Item item{};
        for (std::size_t i = 0; i < count; ++i) {
            produce(i, item);
            if (!taken(i, item)) return;
        }
        return;
    }
    const std::size_t slots = std::max<std::size_t>(ahead == 0 ? 2 * threads : ahead, threads);
    // A cache line each: a thread writing its item (a string's size, as it grows) must not
    // share a line with another's.
    struct alignas(64) Slot {
        Item item{};
        bool ready = false;
    };
    std::vector<Slot> ring(slots);
    std::mutex mutex;
    std::condition_variable room;   // a slot was taken (or the work stopped): a thread may go on
    std::condition_variable ready;  // an item is ready (or the work stopped): the caller may go on
    std::size_t next = 0;           // the next item a thread takes up
    std::size_t consumed = 0;       // items the caller has taken
    bool stop = false;
    std::exception_ptr failure;
    const auto halt = [&](std::exception_ptr error) {
        const std::lock_guard lock(mutex);
        if (error && !failure) failure = std::move(error);
        stop = true;
        room.notify_all();
        ready.notify_all();
    };
    {
        std::vector<std::jthread> workers;
        workers.reserve(threads);
        for (std::size_t t = 0; t < threads; ++t) {
            workers.emplace_back([&] {
                for (;;) {
                    std::size_t index = 0;
                    {
                        std::unique_lock lock(mutex);
                        room.wait(lock, [&] { return stop || next >= count || next < consumed + slots; });
                        if (stop || next >= count) return;
                        index = next++;
                    }
                    Slot& slot = ring[index % slots];
                    try {
                        produce(index, slot.item);
                    } catch (...) {
                        halt(std::current_exception());
                        return;
                    }
                    const std::lock_guard lock(mutex);
                    slot.ready = true;
                    if (index == consumed) ready.notify_one();  // only the caller waits, for this one
                }
            });
        }
        for (std::size_t i = 0; i < count; ++i) {
            Slot& slot = ring[i % slots];
            {
                std::unique_lock lock(mutex);
                ready.wait(lock, [&] { return stop || slot.ready; });
                if (stop) break;
            }
            bool more = false;
            try {
                more = taken(i, slot.item);
            } catch (...) {
                halt(std::current_exception());
                break;
            }
            if (!more) {
                halt(nullptr);
                break;
            }
            const std::lock_guard lock(mutex);
            slot.ready = false;
            consumed = i + 1;
            room.notify_one();  // one slot came free
        }
        halt(nullptr);
    }  // the workers are joined here
    if (failure) std::rethrow_exception(failure);
}

}  // namespace qor_package

#pragma GCC visibility pop
