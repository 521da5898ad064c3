#include "core/arch.h"

namespace transcribe::cohere {

// Registered by name; the family's operations are not built yet.
const Arch arch = {"cohere_asr", nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                   nullptr, nullptr, nullptr, nullptr, nullptr};

}  // namespace transcribe::cohere
