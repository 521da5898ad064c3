#include "core/arch.h"

namespace transcribe::canary_qwen {

// Registered by name; the family's operations are not built yet.
const Arch arch = {"canary_qwen", nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                   nullptr, nullptr, nullptr, nullptr, nullptr};

}  // namespace transcribe::canary_qwen
