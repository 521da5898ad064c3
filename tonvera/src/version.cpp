/*
 * Compares the numeric prefix of the loaded transcribe library's version with that of the
 * bindings, and turns a difference into a VersionMismatch error.
 */
#include "tonvera/version.h"

#include <string>

#include "tonvera/text.h"
#include "transcribe.h"

namespace tonvera::version {

// Keeps leading digits and dots, then drops trailing dots, so "1.2.dev3" gives "1.2". The result
// views the caller's characters and must not outlive them.
std::string_view base(std::string_view version) {
    size_t n = 0;
    while (n < version.size() && ((version[n] >= '0' && version[n] <= '9') || version[n] == '.')) ++n;
    while (n > 0 && version[n - 1] == '.') --n;
    return version.substr(0, n);
}

std::optional<std::string> mismatch(std::string_view engine_version, std::string_view binding_version) {
    if (base(engine_version) == base(binding_version)) return std::nullopt;
    return "loaded transcribe library is " + std::string(engine_version) + ", but these bindings were generated for " +
           std::string(base(binding_version)) + " (base versions must match pre-1.0)";
}

Result<void> ensure_compatible() {
    // Computed by the first caller; every later one gets the cached answer.
    static const std::optional<std::string> failure = [] {
        // A null version pointer becomes empty text, which differs from a numeric binding version.
        return mismatch(text::from_c_lossy(transcribe_version()), BINDING_VERSION);
    }();
    if (!failure) return {};
    return Error(error::Kind::VersionMismatch, *failure);
}

}  // namespace tonvera::version
