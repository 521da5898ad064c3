#include "core/arch.h"

namespace transcribe::granite_nar {

// Registered by name; the family's operations are not built yet.
const Arch arch = {"granite_speech_nar", nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                   nullptr, nullptr, nullptr, nullptr, nullptr};

}  // namespace transcribe::granite_nar
