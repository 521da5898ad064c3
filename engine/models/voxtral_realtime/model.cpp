#include "core/arch.h"

namespace transcribe::voxtral_realtime {

// Registered by name; the family's operations are not built yet.
const Arch arch = {"voxtral_realtime", nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                   nullptr, nullptr, nullptr, nullptr, nullptr};

}  // namespace transcribe::voxtral_realtime
