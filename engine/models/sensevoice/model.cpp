#include "core/arch.h"

namespace transcribe::sensevoice {

// Registered by name; the family's operations are not built yet.
const Arch arch = {"sensevoice", nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                   nullptr, nullptr, nullptr, nullptr, nullptr};

}  // namespace transcribe::sensevoice
