/*
 * Gives two profile enumerations their text form: to_string takes the name from enumerant_name,
 * and the stream operators print what to_string returns.
 */
#include <ostream>

#include "qor_package/model.hpp"

namespace qor_package {

const char* to_string(ProfileStepKind kind) noexcept { return enumerant_name(kind).data(); }

const char* to_string(ProfileExchangeActivityKind kind) noexcept { return enumerant_name(kind).data(); }

std::ostream& operator<<(std::ostream& out, ProfileStepKind kind) { return out << to_string(kind); }

std::ostream& operator<<(std::ostream& out, ProfileExchangeActivityKind kind) { return out << to_string(kind); }

}  // namespace qor_package
