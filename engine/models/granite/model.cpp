#include "core/arch.h"

namespace transcribe::granite {

// Registered by name; the family's operations are not built yet.
const Arch arch = {"granite_speech", nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                   nullptr, nullptr, nullptr, nullptr, nullptr};

}  // namespace transcribe::granite
