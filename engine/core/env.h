// Environment switches of the engine's diagnostics and overrides.
#pragma once

namespace transcribe::env {
// The value, or null when unset or empty.
const char* str(const char* name);
// True when set, non-empty and not beginning with '0'.
bool flag(const char* name);
}  // namespace transcribe::env

namespace transcribe::flash {
// TRANSCRIBE_NO_FLASH clears both switches, then TRANSCRIBE_FORCE_FLASH sets both.
void apply_env_overrides(bool& encoder_flash, bool& decoder_flash);
}  // namespace transcribe::flash
