// Where a package's bytes and tile memory go (package_size, on a package read in place) and
// what differs between two packages (diff), with their records: SizePart, TileMemory,
// DeviceMemory, PackageSize, PackageChange and the enum ChangeKind.
#include <pybind11/pybind11.h>

#include <string>
#include <utility>
#include <vector>

#include <qor_package/package_diff.hpp>
#include <qor_package/memory_map.hpp>
#include <qor_package/package_size.hpp>
#include <qor_package/package_view.hpp>

#include "convert.hpp"
#include "errors.hpp"
#include "operations.hpp"
#include "record_access.hpp"
#include "records.hpp"

namespace qor_package::python {

// A change's value as the JSON form has it: None, an int, a str (a text or an enumerant's
// name), a list, or a dict of a record's fields (bytes as {"size": n}).
template <>
struct Convert<DiffValue> {
    // Tests the Python type from the most specific to the least, and whatever is left is converted
    // as a list. The specialization must stay above the bind_record calls, which instantiate
    // Convert for the field types of each record. The round trip is not exact: an enumerant's name
    // goes out as a str and comes back as plain text, because a str does not tell the two apart.
    static DiffValue from(py::handle value, const Place& place) {
        if (value.is_none()) return {};
        // Must come before the list case at the end, since a str is itself a sequence in Python.
        if (PyUnicode_Check(value.ptr())) return {Convert<std::string>::from(value, place)};
        // True for any object with __index__, so numpy integers and bool take this branch as well
        // as int.
        if (PyIndex_Check(value.ptr())) return {Convert<std::uint64_t>::from(value, place)};
        if (PyDict_Check(value.ptr())) {
            std::vector<DiffMember> members;
            // Members keep the order of the dict, which is insertion order. Nested values are
            // converted by recursion with the same place, so an error deep inside names the outer
            // field and not the inner member.
            for (const auto& [name, member] : py::reinterpret_borrow<py::dict>(value)) {
                members.push_back({Convert<std::string>::from(name, place), from(member, place)});
            }
            return {std::move(members)};
        }
        return {Convert<std::vector<DiffValue>>::from(value, place)};
    }
    // The inverse of from. The branch is picked at compile time for each alternative of the
    // variant, so a new alternative falls to the last branch and needs a Convert of its own.
    static py::object to(const DiffValue& value) {
        return std::visit(
            []<class T>(const T& alternative) -> py::object {
                if constexpr (std::is_same_v<T, std::monostate>) {
                    return py::none();
                } else if constexpr (std::is_same_v<T, EnumerantValue>) {
                    // The enumerant's name is copied into a std::string and becomes a plain str,
                    // not a member of a Python enum.
                    return Convert<std::string>::to(std::string(alternative.name));
                } else if constexpr (std::is_same_v<T, std::vector<DiffMember>>) {
                    py::dict members;
                    // Recurses into each member, so a record with a member "size" of 3 becomes
                    // {"size": 3}. Should two members share a name, the later one would replace
                    // the earlier.
                    for (const DiffMember& member : alternative) members[py::str(member.name)] = to(member.value);
                    return members;
                } else {
                    return Convert<T>::to(alternative);
                }
            },
            value.value);
    }
    // This text goes into the __annotations__ of a record with such a field. The value nests to
    // any depth, so no simple type describes it.
    static std::string annotation() { return "Any"; }
};

// Follows the same order rule as define_module: enums and inner records come before the records
// that hold them. It has to run after Application is bound, since diff takes two of them.
void define_package_analysis(py::module_& module) {
    define_enum<ChangeKind>(module);
    bind_record<SizePart>(module);
    bind_record<TileMemory>(module);
    bind_record<DeviceMemory>(module);
    bind_record<PackageSize>(module);
    bind_record<PackageChange>(module);
    define_enum<MemoryUse>(module);
    define_enum<MemoryGrouping>(module);
    bind_record<MemoryRange>(module);
    bind_record<MemoryOverlap>(module);
    bind_record<TileMemoryMap>(module);
    bind_record<MemoryKey>(module);
    bind_record<MemoryRow>(module);
    bind_record<MemoryUseBytes>(module);
    bind_record<TileMemoryUse>(module);
    bind_record<DeviceMemoryMap>(module);
    bind_record<MemoryKeyDelta>(module);
    bind_record<ByteDelta>(module);
    bind_record<TileMemoryDelta>(module);
    bind_record<MemoryMapDiff>(module);

    module.def(
        "package_size",
        [](const py::object& data) {
            const BorrowedBytes bytes(data, {"", "data", {}});
            // The return type is spelled out because the two return statements have different
            // types, from which a lambda cannot deduce one.
            return value_or_raise(RecordAccess::read_without_gil([&]() -> Result<PackageSize> {
                // The view refers to the caller's bytes and lives only inside the lambda, while
                // the buffer outlives it in the enclosing scope. What leaves is a PackageSize or
                // an error, never the view.
                auto view = PackageView::read(bytes.span());
                if (!view) return std::unexpected(std::move(view.error()));
                return package_size(*view);
            }));
        },
        py::arg("data"),
        "Where the bytes of a package (a bytes-like object, read in place as Application.read reads it) go, "
        "part by part, and how full each tile's memory is, the fullest first.");
    module.def(
        "package_size_file",
        [](const py::object& path) {
            // os.fspath accepts a str, bytes or path object and raises TypeError for anything
            // else. Its result is kept for the error message, and os.fsencode turns it into the
            // bytes the system call needs, so file names that are not valid text still work. Both
            // calls need the GIL and therefore come before it is released.
            const py::object display = py::module_::import("os").attr("fspath")(path);
            const auto native = py::module_::import("os").attr("fsencode")(display).cast<std::string>();
            return value_or_raise(RecordAccess::read_without_gil([&]() -> Result<PackageSize> {
                // The mapped view ends with the lambda, so the sizes are worked out before it
                // goes.
                auto view = PackageView::map_file(native);
                if (!view) return std::unexpected(std::move(view.error()));
                return package_size(*view);
            }),
                                  display);
        },
        py::arg("path"), "package_size of a package file, mapped rather than read.");
    module.def(
        "diff",
        [](const Application& old_package, const Application& new_package) {
            // One shared lock covers both packages, so neither can change while they are compared.
            // diff returns a plain vector rather than a Result, so there is no error to raise
            // here.
            const std::vector<PackageChange> changes =
                RecordAccess::read_without_gil([&] { return diff(old_package, new_package); });
            // Builds the Python list once the GIL is held again, from changes that belong to this
            // call.
            return Convert<std::vector<PackageChange>>::to(changes);
        },
        py::arg("old"), py::arg("new"),
        "What differs between two packages: one PackageChange per difference, each with the path of field "
        "names and list keys that leads to it (a tile by its physical_tile, a segment by its address, a binding, "
        "call, entry point or symbol by its name), as `qor-package diff --json` gives them.");
}

}  // namespace qor_package::python
