#include "core/arch.h"

namespace transcribe::moonshine {

// Registered by name; the family's operations are not built yet.
const Arch arch = {"moonshine", nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                   nullptr, nullptr, nullptr, nullptr, nullptr};

}  // namespace transcribe::moonshine
