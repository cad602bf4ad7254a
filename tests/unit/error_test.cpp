// PackageError: variants, diagnostic and human-readable forms.
#include <gtest/gtest.h>

#include <sstream>

#include <qor_package/error.hpp>

using namespace qor_package;

namespace {

std::string diagnostic(const PackageError& error) {
    std::ostringstream out;
    out << error;
    return out.str();
}

}  // namespace

TEST(PackageError, FormsOfEachVariant) {
    struct Case {
        PackageError error;
        PackageError::Kind kind;
        std::string diagnostic;
        std::string message;
    };
    const Case cases[] = {
        {PackageError::invalid("application has no tiles"), PackageError::Kind::Invalid,
         "Invalid(\"application has no tiles\")", "application has no tiles"},
        {PackageError::schema_enum(4), PackageError::Kind::SchemaEnum, "SchemaEnum(4)",
         "enumeration value 4 is not in the schema"},
        {PackageError::utf8(3, 1), PackageError::Kind::Utf8, "Utf8(Utf8Error { valid_up_to: 3, error_len: Some(1) })",
         "invalid utf-8 sequence of 1 bytes from index 3"},
        {PackageError::utf8(2, std::nullopt), PackageError::Kind::Utf8,
         "Utf8(Utf8Error { valid_up_to: 2, error_len: None })", "incomplete utf-8 byte sequence from index 2"},
        {PackageError::capnp(CapnpErrorKind::failed, std::string("bad\0byte", 8)), PackageError::Kind::Capnp,
         "Capnp(Error { kind: failed, description: \"bad\\x00byte\" })", "capnp error (failed): bad\\x00byte"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.error.kind(), c.kind);
        EXPECT_EQ(diagnostic(c.error), c.diagnostic);
        EXPECT_EQ(c.error.message(), c.message);
    }
}

TEST(PackageError, IoCarriesTheOsError) {
    const auto error = PackageError::io(std::make_error_code(std::errc::no_such_file_or_directory));
    ASSERT_NE(error.io_error(), nullptr);
    EXPECT_EQ(error.io_error()->value(), ENOENT);
    EXPECT_EQ(error.kind(), PackageError::Kind::Io);
    EXPECT_NE(error.message().find("No such file"), std::string::npos);
}

TEST(PackageError, EqualityComparesVariantAndPayload) {
    EXPECT_EQ(PackageError::invalid("x"), PackageError::invalid("x"));
    EXPECT_NE(PackageError::invalid("x"), PackageError::invalid("y"));
    EXPECT_NE(PackageError::schema_enum(3), PackageError::schema_enum(4));
    EXPECT_NE(PackageError::utf8(1, 1), PackageError::utf8(1, std::nullopt));
}
