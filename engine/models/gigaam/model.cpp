#include "core/arch.h"

namespace transcribe::gigaam {

// Registered by name; the family's operations are not built yet.
const Arch arch = {"gigaam", nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                   nullptr, nullptr, nullptr, nullptr, nullptr};

}  // namespace transcribe::gigaam
