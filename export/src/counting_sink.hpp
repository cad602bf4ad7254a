// A sink that passes bytes on and counts them: the size of an output as it is written, before
// any compression further down.
#pragma once

#include <cstdint>
#include <string_view>

#include <qor_package/export/byte_sink.hpp>

namespace qor_package {

class CountingSink final : public ByteSink {
public:
    explicit CountingSink(ByteSink& inner) : inner_(inner) {}
    void append(std::string_view bytes) override {
        inner_.append(bytes);
        count_ += bytes.size();
    }
    [[nodiscard]] std::uint64_t count() const noexcept { return count_; }

private:
    ByteSink& inner_;
    std::uint64_t count_ = 0;
};

}  // namespace qor_package
