#include "core/arch.h"

namespace transcribe::medasr {

// Registered by name; the family's operations are not built yet.
const Arch arch = {"medasr", nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                   nullptr, nullptr, nullptr, nullptr, nullptr};

}  // namespace transcribe::medasr
