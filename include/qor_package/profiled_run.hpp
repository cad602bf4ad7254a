// ProfiledRun: the profile report of a profiled run built straight into its message from a
// package read in place, for a report too large to hold twice. Application::profile_report
// followed by ProfileReport::write holds the package's plans, the report's records and the
// message at once; a ProfiledRun decodes one plan at a time (PackageView with
// ProfilePlans::in_message) and encodes its samples as it goes, so that the message is the
// only large thing it holds.
//
// It pairs the same steps with the same readings as Application::profile_report, failing in
// the same cases with the same errors in the same order, and its message holds the bytes that
// ProfileReport::write gives for that report, or fails as that would.
//
//   auto package = qor_package::PackageView::map_file("app.qpkg", qor_package::ProfilePlans::in_message);
//   auto run = qor_package::ProfiledRun::pair(*package, run_output, 1'330'000'000);
//   if (!run) { /* run.error(): what Application::profile_report gives */ }
//   auto message = run->encode();
//   if (!message) { /* message.error(): what ProfileReport::write gives */ }
//   if (auto written = message->write(stream); !written) { /* the stream failed */ }
//
// Lifetime: a ProfiledRun refers to the package view and the run's output, which must outlive
// it and stay unchanged; a ProfileReportMessage owns its words. Both are movable, not
// copyable; a moved-from one may only be destroyed or assigned to. Several threads may
// encode one ProfiledRun at once; a message is written by one thread at a time.
#pragma once

#pragma GCC visibility push(default)  // the public API (src/CMakeLists.txt)

#include <cstdint>
#include <memory>
#include <ostream>
#include <span>
#include <vector>

#include "qor_package/error.hpp"
#include "qor_package/package_view.hpp"

namespace qor_package {

// A profile report encoded as its message, ready to be written.
class ProfileReportMessage {
public:
    ProfileReportMessage(ProfileReportMessage&&) noexcept;
    ProfileReportMessage& operator=(ProfileReportMessage&&) noexcept;
    ~ProfileReportMessage();

    // Bytes of the framed message, as write() gives them.
    [[nodiscard]] std::uint64_t size() const noexcept;

    // Appends the framed message to `sink`, as ProfileReport::write does.
    // Errors: Capnp (the stream failed).
    [[nodiscard]] Result<void> write(std::vector<std::uint8_t>& sink) const;
    [[nodiscard]] Result<void> write(std::ostream& sink) const;

private:
    friend class ProfiledRun;
    struct State;
    explicit ProfileReportMessage(std::unique_ptr<State> state) noexcept;
    std::unique_ptr<State> state_;
};

class ProfiledRun {
public:
    // Checks every profile plan of `package` against the raw output of a profiled run, as
    // Application::profile_report does for the same package, and keeps where each plan's
    // readings lie. Decodes no plan.
    // Errors: those of Application::profile_report, in the same cases.
    [[nodiscard]] static Result<ProfiledRun> pair(const PackageView& package,
                                                  std::span<const std::uint8_t> runtime_output,
                                                  std::uint64_t clock_hz);

    ProfiledRun(ProfiledRun&&) noexcept;
    ProfiledRun& operator=(ProfiledRun&&) noexcept;
    ~ProfiledRun();

    // The physical tiles, in plan order, whose readings are all zero: a counter that never
    // ran, or an output that is not this package's run.
    [[nodiscard]] std::span<const std::uint32_t> tiles_without_readings() const noexcept;

    // The report message, the plans decoded one at a time as it is built.
    // Errors: those of ProfileReport::write for the report Application::profile_report gives
    // (Capnp: a list too long for a message); those of PackageView::profile_plan.
    [[nodiscard]] Result<ProfileReportMessage> encode() const;

private:
    struct State;
    explicit ProfiledRun(std::unique_ptr<State> state) noexcept;
    std::unique_ptr<State> state_;
};

}  // namespace qor_package

#pragma GCC visibility pop
