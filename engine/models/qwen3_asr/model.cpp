#include "core/arch.h"

namespace transcribe::qwen3_asr {

// Registered by name; the family's operations are not built yet.
const Arch arch = {"qwen3_asr", nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                   nullptr, nullptr, nullptr, nullptr, nullptr};

}  // namespace transcribe::qwen3_asr
