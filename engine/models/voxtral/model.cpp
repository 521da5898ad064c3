#include "core/arch.h"

namespace transcribe::voxtral {

// Registered by name; the family's operations are not built yet.
const Arch arch = {"voxtral", nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                   nullptr, nullptr, nullptr, nullptr, nullptr};

}  // namespace transcribe::voxtral
