#include "core/arch.h"

namespace transcribe::canary {

// Registered by name; the family's operations are not built yet.
const Arch arch = {"canary", nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                   nullptr, nullptr, nullptr, nullptr, nullptr};

}  // namespace transcribe::canary
