// Umbrella header: the records, the error type and its rule codes, the logging facade, cycle
// arithmetic, the placement of steps in time and the run's span, the profile statistics and
// balance, the package and profile report views, a report built from a package view, simulated
// runs, the size and diff of packages, and the files that hold packages and reports.
#pragma once

#pragma GCC visibility push(default)  // the public API (src/CMakeLists.txt)

#include "qor_package/cycles.hpp"
#include "qor_package/error.hpp"
#include "qor_package/file_kind.hpp"
#include "qor_package/files.hpp"
#include "qor_package/invalid_rule.hpp"
#include "qor_package/log.hpp"
#include "qor_package/memory_map.hpp"
#include "qor_package/model.hpp"
#include "qor_package/package_diff.hpp"
#include "qor_package/package_size.hpp"
#include "qor_package/package_view.hpp"
#include "qor_package/package_writer.hpp"
#include "qor_package/profile_balance.hpp"
#include "qor_package/profile_report_view.hpp"
#include "qor_package/profile_stats.hpp"
#include "qor_package/profiled_run.hpp"
#include "qor_package/run_span.hpp"
#include "qor_package/simulate.hpp"
#include "qor_package/step_timeline.hpp"

#pragma GCC visibility pop
