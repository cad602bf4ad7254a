// The bytes a record (an Application, a ProfileReport) writes, failing the test where it
// cannot be written.
#pragma once

#include <cstdint>
#include <vector>

#include "support/matchers.hpp"

namespace qor_package::test {

template <class Record>
std::vector<std::uint8_t> written(const Record& record) {
    std::vector<std::uint8_t> bytes;
    EXPECT_THAT(record.write(bytes), Succeeds());
    return bytes;
}

}  // namespace qor_package::test
