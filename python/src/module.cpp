// qor_package._native: the records, operations and errors of the library for Python. The
// package qor_package (qor_package/__init__.py) re-exports everything from here.
#include <pybind11/pybind11.h>

#include <qor_package/model.hpp>
#include <qor_package/profile_balance.hpp>
#include <qor_package/profile_stats.hpp>
#include <qor_package/version.hpp>

#include "errors.hpp"
#include "exporters.hpp"
#include "operations.hpp"
#include "records.hpp"
#include "views.hpp"

namespace qor_package::python {

namespace {

// Runs once, at import, and the order of its steps matters. bind_record converts a default-made
// record's fields to Python objects for the constructor's defaults, so the enums and records a
// field holds must be defined before the record itself. A new record type goes after whatever it
// holds, and before the functions below that use it.
void define_module(py::module_& module) {
    // The library's version, as it runs (the one CMake's project() gives).
    module.attr("__version__") = std::string(version_string());
    load_error_classes();
    import_numpy_api();

    // define_enum also fills the table of Python members that conversions look up by ordinal, so
    // the enums precede the records.
    define_enum<ProfileStepKind>(module);
    define_enum<ProfileExchangeActivityKind>(module);
    define_enum<GroupBy>(module);
    define_enum<BalanceBy>(module);

    // Each record after the records it holds.
    bind_record<ProfileMetadata>(module);
    bind_record<ProfileExchangeActivity>(module);
    bind_record<ProfileStep>(module);
    bind_record<CycleSample>(module);
    bind_record<TileProfile>(module);
    // Kept, as is the Application class below, because the steps after the bindings add methods to
    // these two classes.
    auto report = bind_record<ProfileReport>(module);
    bind_record<Segment>(module);
    bind_record<TileImage>(module);
    bind_record<RegionSlice>(module);
    bind_record<Binding>(module);
    bind_record<HostPage>(module);
    bind_record<HostSlice>(module);
    bind_record<HostCall>(module);
    bind_record<HostExchange>(module);
    bind_record<EntryPoint>(module);
    bind_record<DeviceConfigWrite>(module);
    bind_record<DebugSymbol>(module);
    bind_record<DebugRegion>(module);
    bind_record<TileProfilePlan>(module);
    auto application = bind_record<Application>(module);
    bind_record<GroupStatistics>(module);
    bind_record<ProfileStatistics>(module);
    bind_record<GroupDelta>(module);
    bind_record<ProfileComparison>(module);
    bind_record<GroupBalance>(module);
    bind_record<ProfileBalance>(module);

    // These run after the bindings because pybind11 writes a function's signature text when the
    // function is defined: an argument type bound later would show there under its C++ name.
    define_application_operations(application);
    define_report_operations(report);
    define_report_columns(report);
    define_application_exports(application);
    define_report_exports(report);
    define_functions(module);
    define_views(module);
    define_run_comparisons(module);
    define_package_analysis(module);
    define_logging(module);
}

}  // namespace

}  // namespace qor_package::python

// The name must match the extension's file name, since Python looks for PyInit__native. pybind11
// turns a C++ exception leaving define_module into a failed import.
PYBIND11_MODULE(_native, module) { qor_package::python::define_module(module); }
