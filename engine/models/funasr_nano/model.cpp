#include "core/arch.h"

namespace transcribe::funasr_nano {

// Registered by name; the family's operations are not built yet.
const Arch arch = {"funasr_nano", nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                   nullptr, nullptr, nullptr, nullptr, nullptr};

}  // namespace transcribe::funasr_nano
