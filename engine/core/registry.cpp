/*
 * Resolves an architecture by name, first in a fixed table and then in one atomically published
 * extra slot.
 */
#include <atomic>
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
std::atomic<const Arch*> g_extra{nullptr};
}  // namespace

const Arch* find_arch(const char* name) {
    if (name == nullptr) return nullptr;
    for (const Arch* arch : k_registry) {
        if (std::strcmp(arch->name, name) == 0) return arch;
    }
    // The table was searched first, so an extra arch that shares a built-in's name is not reached.
    // Acquire pairs with the release store below, making the arch's fields visible here.
    const Arch* extra = g_extra.load(std::memory_order_acquire);
    if (extra != nullptr && std::strcmp(extra->name, name) == 0) return extra;
    return nullptr;
}

void register_extra_arch(const Arch* arch) { g_extra.store(arch, std::memory_order_release); }

}  // namespace transcribe
