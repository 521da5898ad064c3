/*
 * Checks a caller's run parameters against a model's capabilities and language lists.
 * validate_run_params returns an error status at the first rule that fails, testing enumeration
 * ranges first so that later comparisons see known values. warn_unsupported_options only logs,
 * since a missing pnc or itn control does not stop a run. Neither changes the model or the
 * parameters.
 */
#include "core/validate.h"

#include <cstdio>
#include <cstring>

#include "core/arch.h"
#include "core/log.h"
#include "core/model.h"

namespace transcribe {

namespace {
// Timestamp granularity as a comparable level: none 0, segment 1, word 2,
// token 3; -1 for a value that is no level.
int model_timestamp_level(int32_t capability) {
    // A model whose own value is no level ranks -1, so even a request for none exceeds it.
    switch (capability) {
        case TRANSCRIBE_TIMESTAMPS_NONE: return 0;
        case TRANSCRIBE_TIMESTAMPS_SEGMENT: return 1;
        case TRANSCRIBE_TIMESTAMPS_WORD: return 2;
        case TRANSCRIBE_TIMESTAMPS_TOKEN: return 3;
        default: return -1;
    }
}

// Exact, case-sensitive match; code must not be null.
bool in_list(const std::vector<std::string>& list, const char* code) {
    for (const std::string& entry : list) {
        if (entry == code) return true;
    }
    return false;
}

const char* on_off(int32_t value) { return value == TRANSCRIBE_OPTION_ON ? "ON" : "OFF"; }
}  // namespace

transcribe_status validate_run_params(const transcribe_model& model, const transcribe_run_params& params) {
    // The casts turn negative values into huge ones, so one comparison covers both ends: -1
    // becomes 4294967295.
    if (static_cast<uint32_t>(params.task) > 1 || static_cast<uint32_t>(params.timestamps) > 4 ||
        static_cast<uint32_t>(params.pnc) > 2 || static_cast<uint32_t>(params.itn) > 2) {
        return TRANSCRIBE_ERR_INVALID_ARGUMENT;
    }
    // DEFAULT asks for no particular level and skips the test. Asking for word (2) from a segment
    // model (1) fails.
    if (params.timestamps != TRANSCRIBE_TIMESTAMPS_DEFAULT &&
        model_timestamp_level(params.timestamps) > model_timestamp_level(model.caps.timestamps)) {
        return TRANSCRIBE_ERR_UNSUPPORTED_TIMESTAMPS;
    }
    // A null language or a model without a list passes unchecked.
    if (params.language != nullptr && !model.languages.empty() && !in_list(model.languages, params.language)) {
        return TRANSCRIBE_ERR_UNSUPPORTED_LANGUAGE;
    }
    if (params.task == TRANSCRIBE_TASK_TRANSLATE && params.target_language != nullptr) {
        if (!model.translate_targets.empty() && !in_list(model.translate_targets, params.target_language)) {
            return TRANSCRIBE_ERR_UNSUPPORTED_LANGUAGE;
        }
        // The pair test needs both ends, so it is skipped when no source language is named.
        if (params.language != nullptr && !model.allows_translation_pair(params.language, params.target_language)) {
            return TRANSCRIBE_ERR_UNSUPPORTED_LANGUAGE;
        }
    }
    return TRANSCRIBE_OK;
}

void warn_unsupported_options(const transcribe_model& model, const transcribe_run_params& params) {
    const char* arch_name = model.arch != nullptr && model.arch->name != nullptr ? model.arch->name : "(unknown)";
    const char* variant = model.variant.empty() ? "(unknown)" : model.variant.c_str();
    struct Option {
        const char* name;
        int32_t value;
        uint32_t feature;
        const char* feature_name;
    };
    const Option options[] = {
        {"pnc", params.pnc, TRANSCRIBE_FEATURE_PNC, "TRANSCRIBE_FEATURE_PNC"},
        {"itn", params.itn, TRANSCRIBE_FEATURE_ITN, "TRANSCRIBE_FEATURE_ITN"},
    };
    for (const Option& option : options) {
        if (option.value == 0 || (model.caps.features & option.feature) != 0) continue;
        // snprintf cuts longer text at 511 characters and still ends it with a null.
        char text[512];
        std::snprintf(text, sizeof(text),
                      "transcribe_run: caller requested %s=%s but model '%s' (variant '%s') does not support %s "
                      "control; output will use the model's default behavior. Use transcribe_model_supports(model, "
                      "%s) to pre-check.",
                      option.name, on_off(option.value), arch_name, variant, option.name, option.feature_name);
        log_dispatch(TRANSCRIBE_LOG_WARN, text);
    }
}

}  // namespace transcribe
