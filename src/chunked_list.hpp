// ChunkedList: a list of an analysis's groups that grows a chunk at a time and gives each chunk
// back to the system once the list's front has passed it.
//
//   ChunkedList<Group> groups;
//   groups.emplace_back();                         // never moves what the list holds
//   for (; !groups.empty(); groups.pop_front()) {  // each chunk unmapped as it empties
//       rows.push_back(row_of(groups.front()));
//   }
//
// Why not a std::deque: a deque's blocks of 512 bytes come from malloc's heap, and memory
// freed in the middle of that heap stays resident, so a million groups given back as their
// rows are made still counted in full beside the rows. A chunk here is its own anonymous
// mapping, unmapped when its last element goes: what is given back leaves the process.
#pragma once

#include <sys/mman.h>

#include <cstddef>
#include <new>
#include <utility>
#include <vector>

namespace qor_package {

template <class T>
class ChunkedList {
public:
    ChunkedList() = default;
    ChunkedList(ChunkedList&& other) noexcept
        : chunks_(std::move(other.chunks_)), begin_(std::exchange(other.begin_, 0)), end_(std::exchange(other.end_, 0)) {
        other.chunks_.clear();
    }
    ChunkedList& operator=(ChunkedList&& other) noexcept {
        ChunkedList old(std::move(*this));
        chunks_ = std::move(other.chunks_);
        other.chunks_.clear();
        begin_ = std::exchange(other.begin_, 0);
        end_ = std::exchange(other.end_, 0);
        return *this;
    }
    ChunkedList(const ChunkedList&) = delete;
    ChunkedList& operator=(const ChunkedList&) = delete;
    ~ChunkedList() {
        while (!empty()) pop_front();
        for (T* chunk : chunks_) unmap(chunk);
    }

    template <class... Arguments>
    T& emplace_back(Arguments&&... arguments) {
        if (end_ == chunks_.size() * per_chunk) {
            void* mapped = ::mmap(nullptr, chunk_bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
            if (mapped == MAP_FAILED) throw std::bad_alloc();
            chunks_.push_back(static_cast<T*>(mapped));
        }
        T* place = &at(end_);
        new (place) T(std::forward<Arguments>(arguments)...);
        ++end_;
        return *place;
    }
    T& push_back(T value) { return emplace_back(std::move(value)); }

    // Element `index` counts from the first ever added: popping does not renumber.
    [[nodiscard]] T& operator[](std::size_t index) noexcept { return at(index); }
    [[nodiscard]] const T& operator[](std::size_t index) const noexcept { return at(index); }
    [[nodiscard]] T& front() noexcept { return at(begin_); }
    // The elements added, popped ones included, which is the index the next one gets.
    [[nodiscard]] std::size_t size() const noexcept { return end_; }
    [[nodiscard]] bool empty() const noexcept { return begin_ == end_; }

    void pop_front() noexcept {
        at(begin_).~T();
        ++begin_;
        if (begin_ % per_chunk == 0) {  // the chunk that held it is empty for good
            T*& chunk = chunks_[begin_ / per_chunk - 1];
            unmap(chunk);
            chunk = nullptr;
        }
    }

    template <class Visit>
    void for_each(Visit&& visit) {
        for (std::size_t index = begin_; index < end_; ++index) visit(at(index));
    }
    template <class Visit>
    void for_each(Visit&& visit) const {
        for (std::size_t index = begin_; index < end_; ++index) visit(at(index));
    }

private:
    // 2 MiB: a huge page's worth, so that a mapping is cheap beside what it holds, and few
    // enough bytes that the last chunk's unused room costs nothing (its pages are never touched).
    static constexpr std::size_t chunk_bytes = std::size_t{2} << 20;
    static constexpr std::size_t per_chunk = chunk_bytes / sizeof(T);
    static_assert(per_chunk > 0 && alignof(T) <= 4096);

    [[nodiscard]] T& at(std::size_t index) const noexcept { return chunks_[index / per_chunk][index % per_chunk]; }
    static void unmap(T* chunk) noexcept {
        if (chunk != nullptr) ::munmap(chunk, chunk_bytes);
    }

    std::vector<T*> chunks_;
    std::size_t begin_ = 0;  // the first element not popped
    std::size_t end_ = 0;
};

}  // namespace qor_package
