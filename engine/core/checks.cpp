/*
 * Evaluates rules about a model file's values and refuses the load at the first broken one. `all`
 * walks the rows in order; check_one asks broken() for a reason, where empty text means the rule
 * holds, and logs key, value and reason. mel_frontend and frontend_window only build rows, which
 * do nothing until they are passed to `all`. Tensor types are checked separately by weight_types.
 */
#include "core/checks.h"

#include <cmath>
#include <cstdio>
#include <string>

#include "core/log.h"

namespace transcribe::checks {

namespace {

// Nine significant digits are enough to tell any two floats apart, so 0.1f shows as 0.100000001.
// NaN and infinities are spelled out to read the same on every platform.
std::string number(double value) {
    if (std::isnan(value)) return "nan";
    if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
    char text[40];
    std::snprintf(text, sizeof text, "%.9g", value);
    return text;
}

std::string integer(int64_t value) { return std::to_string(value); }

// What the rule needs, or empty when the value holds.
std::string broken(const Rule& r) {
    // Integer values also arrive as double, which is exact up to 2^53.
    const double v = r.value;
    switch (r.kind) {
        case Rule::non_negative:
            return std::isfinite(v) && v >= 0 ? "" : "must be finite and >= 0";
        case Rule::positive:
            return std::isfinite(v) && v > 0 ? "" : "must be finite and > 0";
        case Rule::finite:
            return std::isfinite(v) ? "" : "must be finite";
        case Rule::float_range:
            return std::isfinite(v) && v >= r.lo_f && v <= r.hi_f
                       ? ""
                       : "is outside [" + number(r.lo_f) + ", " + number(r.hi_f) + "]";
        case Rule::int_range:
            return v >= static_cast<double>(r.lo) && v <= static_cast<double>(r.hi)
                       ? ""
                       : "is outside [" + integer(r.lo) + ", " + integer(r.hi) + "]";
        case Rule::token:
            // The upper bound is exclusive: with 1000 pieces, id 999 holds and 1000 fails. An
            // empty vocabulary accepts no id.
            return v >= 0 && v < static_cast<double>(r.hi)
                       ? ""
                       : "is not a token id of the " + integer(r.hi) + "-piece vocabulary";
        case Rule::optional_token:
            return v == -1 || (v >= 0 && v < static_cast<double>(r.hi))
                       ? ""
                       : "is neither -1 nor a token id of the " + integer(r.hi) + "-piece vocabulary";
        case Rule::multiple: {
            const int64_t value = static_cast<int64_t>(v);
            // The divisor is itself a file value, so it is tested before the modulo, which is
            // undefined for 0, and the message names its key. With divisor 8, 512 holds, 510 fails
            // with remainder 6, and 0 fails for not being positive.
            if (r.lo < 1) return std::string("cannot be checked: KV \"") + r.other_key + "\" = " + integer(r.lo) + " is not positive";
            return value > 0 && value % r.lo == 0
                       ? ""
                       : std::string("is not a positive multiple of KV \"") + r.other_key + "\" = " + integer(r.lo);
        }
        case Rule::hop:
            // For rows made by hop(), lo is k_min_hop = 16000 / 1000 = 16. Against a window of
            // 400, a hop of 160 holds, 15 is too short and 401 exceeds the window.
            if (v < static_cast<double>(r.lo)) {
                return "is below " + integer(r.lo) + " samples (1 ms of 16 kHz audio)";
            }
            return v <= static_cast<double>(r.hi)
                       ? ""
                       : std::string("exceeds KV \"") + r.other_key + "\" = " + integer(r.hi) + " (the window)";
        case Rule::window:
            if (v < 1) return "must be at least 1";
            return v <= static_cast<double>(r.hi)
                       ? ""
                       : std::string("exceeds KV \"") + r.other_key + "\" = " + integer(r.hi) + " (the FFT size)";
    }
    // Reached only by a kind without a case above, which then counts as holding; a new kind needs
    // its own case.
    return "";
}

// Names the floating-point kinds, so a kind added to the enum prints as an integer unless it is
// listed here.
bool is_integer_kind(Rule::Kind kind) {
    return kind != Rule::non_negative && kind != Rule::positive && kind != Rule::finite && kind != Rule::float_range;
}

transcribe_status check_one(const char* who, const Rule& r) {
    const std::string need = broken(r);
    if (need.empty()) return TRANSCRIBE_OK;
    const std::string value = is_integer_kind(r.kind) ? integer(static_cast<int64_t>(r.value)) : number(r.value);
    log_msg(TRANSCRIBE_LOG_ERROR, "%s: KV \"%s\" = %s %s", who, r.key, value.c_str(), need.c_str());
    return TRANSCRIBE_ERR_GGUF_LOAD;
}

}  // namespace

// Row order decides which error is logged when several values are bad: the hop comes first.
std::vector<Rule> mel_frontend(int64_t hop_length, int64_t win_length, float dither, float pre_emphasis, float f_min,
                               float f_max) {
    return {
        hop("stt.frontend.hop_length", hop_length, "stt.frontend.win_length", win_length),
        non_negative("stt.frontend.dither", dither),
        non_negative("stt.frontend.f_min", f_min),
        finite("stt.frontend.pre_emphasis", pre_emphasis),
        finite("stt.frontend.f_max", f_max),
    };
}

// A value of 0 or less means unset and adds no row; the result may be empty, which `all` accepts.
// The limits are 600 * 16000 = 9600000 samples and 9600000 / 16 = 600000 frames.
std::vector<Rule> frontend_window(int64_t n_samples, int64_t nb_max_frames) {
    std::vector<Rule> rules;
    if (n_samples > 0) rules.push_back(count("stt.frontend.n_samples", n_samples, k_max_window_samples));
    if (nb_max_frames > 0) {
        rules.push_back(count("stt.frontend.nb_max_frames", nb_max_frames, k_max_window_samples / k_min_hop));
    }
    return rules;
}

// Stops at the first failure, so later rows are neither evaluated nor logged. This overload takes
// a braced list in the call; the next takes built rows.
transcribe_status all(const char* who, std::initializer_list<Rule> rules) {
    for (const Rule& r : rules) {
        if (transcribe_status s = check_one(who, r); s != TRANSCRIBE_OK) return s;
    }
    return TRANSCRIBE_OK;
}

transcribe_status all(const char* who, const std::vector<Rule>& rules) {
    for (const Rule& r : rules) {
        if (transcribe_status s = check_one(who, r); s != TRANSCRIBE_OK) return s;
    }
    return TRANSCRIBE_OK;
}

bool is_weight_type(ggml_type type) {
    switch (type) {
        case GGML_TYPE_I8:
        case GGML_TYPE_I16:
        case GGML_TYPE_I32:
        case GGML_TYPE_I64:
            return false;
        default:
            break;
    }
    // The range test must come before the traits lookup, which is indexed by type.
    if (type < 0 || type >= GGML_TYPE_COUNT) return false;
    const ggml_type_traits* traits = ggml_get_type_traits(type);
    // F32 is accepted without a to_float conversion because it already is float; other types must
    // have one, and a block size above 0.
    return traits != nullptr && traits->blck_size > 0 && (type == GGML_TYPE_F32 || traits->to_float != nullptr);
}

transcribe_status weight_types(const char* who, std::initializer_list<const ggml_tensor*> tensors) {
    for (const ggml_tensor* t : tensors) {
        // Null handles are skipped, so success does not show that a tensor is present.
        if (t == nullptr || is_weight_type(t->type)) continue;
        log_msg(TRANSCRIBE_LOG_ERROR, "%s: tensor \"%s\" has type %s, which no weight may have", who, t->name,
                ggml_type_name(t->type));
        return TRANSCRIBE_ERR_GGUF_LOAD;
    }
    return TRANSCRIBE_OK;
}

}  // namespace transcribe::checks
