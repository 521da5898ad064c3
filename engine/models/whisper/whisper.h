// The whisper family: registry record and the legacy weight-file loader.
#pragma once

#include "core/arch.h"

struct transcribe_model;

namespace transcribe::whisper {

// Loads a legacy whisper weight file (first four bytes "lmgg").
transcribe_status load_from_bin(const char* path, const transcribe_model_load_params* params,
                                transcribe_model** out_model);

}  // namespace transcribe::whisper
