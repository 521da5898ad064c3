#include <cstring>

#include "core/arch.h"

namespace transcribe {

namespace {
const Arch* const k_registry[] = {
    &parakeet::arch,  &cohere::arch,     &canary::arch,      &qwen3_asr::arch,
    &voxtral::arch,   &voxtral_realtime::arch, &canary_qwen::arch, &whisper::arch,
    &moonshine::arch, &moonshine_streaming::arch, &sensevoice::arch, &funasr_nano::arch,
    &gigaam::arch,    &granite::arch,    &granite_nar::arch, &medasr::arch,
};
}  // namespace

const Arch* find_arch(const char* name) {
    if (name == nullptr) return nullptr;
    for (const Arch* arch : k_registry) {
        if (std::strcmp(arch->name, name) == 0) return arch;
    }
    return nullptr;
}

}  // namespace transcribe
