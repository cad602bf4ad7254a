// Include before any Cap'n Proto or kj header.
//
// kj 0.9.2 leaves out its free `operator==(const char*, const StringPtr&)` when the compiler
// has three-way comparison, relying on C++20's rewritten candidates; clang 16 and later then
// reject a comparison in capnp/blob.h. Declaring the operator again, as kj defines it for
// older compilers, lets clang build the library in C++23 (the fuzz targets need clang).
#pragma once

#include <kj/string.h>

#if defined(__clang__) && __cpp_impl_three_way_comparison
namespace kj {
inline bool operator==(const char* a, const StringPtr& b) { return b == StringPtr(a); }
}  // namespace kj
#endif
