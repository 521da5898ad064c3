#include "core/arch.h"

namespace transcribe::moonshine_streaming {

// Registered by name; the family's operations are not built yet.
const Arch arch = {"moonshine_streaming", nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                   nullptr, nullptr, nullptr, nullptr, nullptr};

}  // namespace transcribe::moonshine_streaming
