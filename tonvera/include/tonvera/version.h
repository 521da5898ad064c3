// The version gate: the engine library must match the version the binding
// was made for (equal base versions before 1.0).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "tonvera/error.h"

namespace tonvera::version {

inline constexpr std::string_view BINDING_VERSION = "0.1.3";

// The longest leading run of ASCII digits and dots, trailing dots removed.
std::string_view base(std::string_view version);

// The failure text when `engine_version` may not be used with a binding of
// `binding_version`; absent when they match.
std::optional<std::string> mismatch(std::string_view engine_version, std::string_view binding_version);

// Checks the loaded engine once per process (cached, result or failure);
// VersionMismatch with the cached text on failure.
Result<void> ensure_compatible();

}  // namespace tonvera::version
