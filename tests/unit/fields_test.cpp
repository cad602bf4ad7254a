// The field declarations of the records: each names every member of its record, once. A
// member added to a record but not to its `Fields` stops this file from compiling; one
// declared twice, or a declaration pointing at the wrong member, fails the copy below.
#include <gtest/gtest.h>

#include <array>
#include <cstddef>
#include <optional>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <vector>

#include <qor_package/model.hpp>

#include "support/package_fixture.hpp"

using namespace qor_package;

namespace {

// Converts to any member type, so that `R{AnyMember{}, ...}` compiles exactly while there are
// no more initializers than R has members.
struct AnyMember {
    template <class T>
    operator T() const;  // NOLINT(google-explicit-constructor): the conversion is the point
};

template <class R, class... Initializers>
consteval std::size_t member_count() {
    if constexpr (requires { R{Initializers{}..., AnyMember{}}; }) {
        return member_count<R, Initializers..., AnyMember>();
    } else {
        return sizeof...(Initializers);
    }
}

template <class R>
constexpr bool declares_every_member = member_count<R>() == field_count<R>;

static_assert(declares_every_member<ProfileMetadata>);
static_assert(declares_every_member<ProfileExchangeActivity>);
static_assert(declares_every_member<ProfileStep>);
static_assert(declares_every_member<CycleSample>);
static_assert(declares_every_member<TileProfile>);
static_assert(declares_every_member<ProfileReport>);
static_assert(declares_every_member<Segment>);
static_assert(declares_every_member<TileImage>);
static_assert(declares_every_member<RegionSlice>);
static_assert(declares_every_member<Binding>);
static_assert(declares_every_member<HostPage>);
static_assert(declares_every_member<HostSlice>);
static_assert(declares_every_member<HostCall>);
static_assert(declares_every_member<HostExchange>);
static_assert(declares_every_member<EntryPoint>);
static_assert(declares_every_member<DeviceConfigWrite>);
static_assert(declares_every_member<DebugSymbol>);
static_assert(declares_every_member<DebugRegion>);
static_assert(declares_every_member<TileProfilePlan>);
static_assert(declares_every_member<Application>);
static_assert(declares_every_member<ApplicationView>);
// The error payloads, whose declarations the tool's JSON and the Python exceptions show.
static_assert(declares_every_member<CapnpError>);
static_assert(declares_every_member<IoErrorFields>);
static_assert(declares_every_member<Utf8Error>);
static_assert(declares_every_member<SchemaEnumError>);
static_assert(declares_every_member<InvalidError>);

template <class T>
struct is_record_list : std::false_type {};
template <Record R>
struct is_record_list<std::vector<R>> : std::true_type {};

// Copies `from` into a default-constructed `to` through the field declarations alone,
// records and lists of records field by field at every depth.
template <class T>
void copy_through_fields(const T& from, T& to) {
    if constexpr (Record<T>) {
        std::apply([&](const auto&... field) { (copy_through_fields(from.*(field.member), to.*(field.member)), ...); },
                   Fields<T>::fields);
    } else if constexpr (is_record_list<T>::value) {
        to.resize(from.size());
        for (std::size_t i = 0; i < from.size(); ++i) copy_through_fields(from[i], to[i]);
    } else {
        to = from;
    }
}

template <class R>
R copied_through_fields(const R& from) {
    R to{};
    copy_through_fields(from, to);
    return to;
}

}  // namespace

// The fixtures set every member of every record somewhere, so a member the declarations
// miss keeps its default in the copy and the comparison (defaulted, over all members) fails.
TEST(Fields, CopyThroughTheDeclarationsReproducesEveryMember) {
    const Application app = test::full_application();
    EXPECT_EQ(copied_through_fields(app), app);
    const ProfileReport report = test::full_report();
    EXPECT_EQ(copied_through_fields(report), report);
}

TEST(Fields, NamesFollowDeclarationOrder) {
    EXPECT_EQ(Fields<Segment>::name, "Segment");
    EXPECT_EQ(field_names<Segment>(), (std::array<std::string_view, 4>{"address", "memory_size", "data", "flags"}));
    EXPECT_EQ(enumerant_name(ProfileStepKind::Synchronization), "Synchronization");
    EXPECT_EQ(enumerant_from_name<ProfileExchangeActivityKind>("PartnerBusy"), ProfileExchangeActivityKind::PartnerBusy);
    EXPECT_EQ(enumerant_from_name<ProfileExchangeActivityKind>("partnerBusy"), std::nullopt);
    EXPECT_EQ(enumerant_name(static_cast<ProfileStepKind>(4)), "?");
    EXPECT_EQ(Fields<ApplicationView>::name, "ApplicationView");
    EXPECT_EQ(field_names<ApplicationView>(), field_names<Application>());
}

// Columns: fields of one value (texts included), a held record's fields in its place, no
// lists (bytes included).
TEST(Fields, ColumnsFlattenHeldRecordsAndLeaveListsOut) {
    const auto columns = [](const auto& record) {
        std::vector<std::string_view> names;
        for_each_column(record, [&](std::string_view name, const auto&) { names.push_back(name); });
        return names;
    };
    EXPECT_EQ(columns(CycleSample{}),
              (std::vector<std::string_view>{"local_index", "phase", "epoch", "operation", "kind", "kernel",
                                             "exchange_event_cycles", "start_cycle", "end_cycle"}));
    EXPECT_EQ(columns(SegmentView{}), (std::vector<std::string_view>{"address", "memory_size", "flags"}));
}
