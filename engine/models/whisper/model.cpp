#include "core/arch.h"

namespace transcribe::whisper {

// Registered by name; the family's operations are not built yet.
const Arch arch = {"whisper", nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                   nullptr, nullptr, nullptr, nullptr, nullptr};

}  // namespace transcribe::whisper
