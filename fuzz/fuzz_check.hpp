// What every fuzz target checks, whatever the input: each operation ends with a result or
// one PackageError of a kind it may produce, and a decoded record survives being written
// and read back unchanged. A broken invariant prints what broke and aborts, which libFuzzer
// reports as a crash and saves the input.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <initializer_list>
#include <sstream>
#include <string>

#include <qor_package/error.hpp>

namespace qor_package::fuzz {

[[noreturn]] inline void fail(const char* what, const std::string& detail = {}) {
    std::fprintf(stderr, "fuzz invariant broken: %s%s%s\n", what, detail.empty() ? "" : ": ", detail.c_str());
    std::fflush(stderr);
    std::abort();
}

inline void require(bool condition, const char* what) {
    if (!condition) fail(what);
}

inline std::string shown(const PackageError& error) {
    std::ostringstream out;
    out << error;
    return out.str();
}

// Prints `value` in its diagnostic form, which escapes whatever bytes it holds.
template <class T>
void print(const T& value) {
    std::ostringstream out;
    out << value;
}

// A failed result carries an error of one of `kinds`; an Invalid error has a message. The
// error prints in both of its forms (a Capnp description can hold any byte of the input).
template <class Result>
void require_error_kind(const Result& result, std::initializer_list<PackageError::Kind> kinds, const char* what) {
    if (result) return;
    const PackageError& error = result.error();
    print(error);
    require(!error.message().empty(), "an error without a readable form");
    for (const PackageError::Kind kind : kinds) {
        if (error.kind() != kind) continue;
        if (kind == PackageError::Kind::Invalid && error.invalid_error()->message.empty()) {
            fail(what, "Invalid error without a message");
        }
        return;
    }
    fail(what, "unexpected error " + shown(error));
}

}  // namespace qor_package::fuzz
