// Matchers that make an exact-error assertion the easy path:
//   EXPECT_THAT(app.validate(), FailsWith("duplicate physical tile 3"));
//   EXPECT_THAT(Application::read(bytes), FailsWithError(PackageError::schema_enum(4)));
//   ASSERT_THAT(app.write(buffer), Succeeds());
#pragma once

#include <gmock/gmock.h>

#include <sstream>
#include <string>

#include <qor_package/error.hpp>

namespace qor_package::test {

// A failed Result whose error is Invalid with exactly `message`.
MATCHER_P(FailsWith, message, "fails with Invalid(\"" + std::string(message) + "\")") {
    if (arg.has_value()) {
        *result_listener << "which succeeded";
        return false;
    }
    std::ostringstream shown;
    shown << arg.error();
    *result_listener << "which failed with " << shown.str();
    const auto* invalid = arg.error().invalid_error();
    return invalid != nullptr && invalid->message == std::string(message);
}

// A failed Result whose error equals `error` (variant and payload).
MATCHER_P(FailsWithError, error, "fails with the given error") {
    if (arg.has_value()) {
        *result_listener << "which succeeded";
        return false;
    }
    std::ostringstream shown;
    shown << arg.error();
    *result_listener << "which failed with " << shown.str();
    return arg.error() == error;
}

// A failed Result whose error is of `kind`, whatever its payload.
MATCHER_P(FailsWithKind, kind, "fails with an error of the given kind") {
    if (arg.has_value()) {
        *result_listener << "which succeeded";
        return false;
    }
    std::ostringstream shown;
    shown << arg.error();
    *result_listener << "which failed with " << shown.str();
    return arg.error().kind() == kind;
}

MATCHER(Succeeds, "succeeds") {
    if (arg.has_value()) return true;
    std::ostringstream shown;
    shown << arg.error();
    *result_listener << "which failed with " << shown.str();
    return false;
}

}  // namespace qor_package::test
