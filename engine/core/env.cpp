/*
 * Reads environment variables as optional text or as switches, and lets two of them override the
 * flash settings.
 */
#include "core/env.h"

#include <cstdlib>

namespace transcribe::env {

const char* str(const char* name) {
    const char* value = name != nullptr ? std::getenv(name) : nullptr;
    return value != nullptr && *value != '\0' ? value : nullptr;
}

bool flag(const char* name) {
    const char* value = str(name);
    return value != nullptr && value[0] != '0';
}

}  // namespace transcribe::env

namespace transcribe::flash {

void apply_env_overrides(bool& encoder_flash, bool& decoder_flash) {
    // With both variables set the second line wins; with neither, the caller's values stay.
    if (env::flag("TRANSCRIBE_NO_FLASH")) encoder_flash = decoder_flash = false;
    if (env::flag("TRANSCRIBE_FORCE_FLASH")) encoder_flash = decoder_flash = true;
}

}  // namespace transcribe::flash
