#include "core/arch.h"

namespace transcribe::parakeet {

// Registered by name; the family's operations are not built yet.
const Arch arch = {"parakeet", nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                   nullptr, nullptr, nullptr, nullptr, nullptr};

}  // namespace transcribe::parakeet
