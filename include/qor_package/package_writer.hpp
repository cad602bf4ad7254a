// PackageWriter: a package written with its profile plans given one at a time, for a writer
// that never holds them all (qor-package build decodes a dump's plans as it writes them). What
// it writes, the events and the errors are those of Application::write of the same package
// with those plans: the message is built in the same order, and nothing reaches the sink unless
// the package validates and every list fits.
//
//   qor_package::PackageWriter writer(app, plan_count);    // app's own profile_tiles are ignored
//   for (std::size_t i = 0; i < plan_count; ++i) writer.add_plan(next_plan());
//   if (auto checked = writer.check(); !checked) { /* validation or size fault, nothing written */ }
//   auto written = writer.write(out);                       // checks again, then writes
#pragma once

#pragma GCC visibility push(default)  // the public API (src/CMakeLists.txt)

#include <cstddef>
#include <memory>
#include <ostream>

#include "qor_package/error.hpp"
#include "qor_package/model.hpp"

namespace qor_package {

class PackageWriter {
public:
    // Builds the message of `app` up to its plans; `app` must outlive the writer and stay
    // unchanged. Exactly `plan_count` plans are to be added.
    PackageWriter(const Application& app, std::size_t plan_count);
    ~PackageWriter();
    PackageWriter(const PackageWriter&) = delete;
    PackageWriter& operator=(const PackageWriter&) = delete;

    // Plan after plan, in package order: encoded into the message, then no longer needed.
    void add_plan(const TileProfilePlan& plan);

    // Once every plan is added: what Application::write would fail with before it writes
    // anything (Invalid for a rule of validate(), then Capnp for a list too long), or nothing.
    [[nodiscard]] Result<void> check() const;
    // check(), then the message to `sink`, as Application::write does.
    // Errors: those of check(), Capnp (the stream failed).
    [[nodiscard]] Result<void> write(std::ostream& sink);

private:
    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace qor_package

#pragma GCC visibility pop
