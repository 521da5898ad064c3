#include "models/whisper/whisper.h"

#include "core/log.h"

namespace transcribe::whisper {

// Registered by name; the family's operations are not built yet.
const Arch arch = {"whisper", nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                   nullptr, nullptr, nullptr, nullptr, nullptr};

transcribe_status load_from_bin(const char* path, const transcribe_model_load_params* params,
                                transcribe_model** out_model) {
    if (path == nullptr || params == nullptr || out_model == nullptr) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
    *out_model = nullptr;
    log_msg(TRANSCRIBE_LOG_ERROR, "whisper: legacy weight files are not supported yet (%s)", path);
    return TRANSCRIBE_ERR_NOT_IMPLEMENTED;
}

}  // namespace transcribe::whisper
