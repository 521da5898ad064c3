#include <cstring>

#include "core/loader.h"
#include "core/log.h"
#include "models/sensevoice/sensevoice.h"

namespace transcribe::sensevoice {

const Arch arch = {"sensevoice", nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                   nullptr, nullptr, nullptr, nullptr, nullptr};

namespace {
constexpr const char* k_family = "sensevoice";

transcribe_status check(bool ok, const char* message) {
    if (ok) return TRANSCRIBE_OK;
    log_msg(TRANSCRIBE_LOG_ERROR, "%s", message);
    return TRANSCRIBE_ERR_GGUF_LOAD;
}

transcribe_status check_hparams(const SenseVoiceHParams& h) {
    char message[512];
    std::snprintf(message, sizeof(message),
                  "sensevoice: encoder hparams invalid (n_blocks=%d tp_blocks=%d d_model=%d d_input=%d n_heads=%d "
                  "d_ff=%d kernel=%d \xE2\x80\x94 kernel must be positive and odd)",
                  h.n_blocks, h.tp_blocks, h.d_model, h.d_input, h.n_heads, h.d_ff, h.kernel_size);
    if (transcribe_status s = check(h.n_blocks >= 2 && h.tp_blocks >= 0 && h.d_model >= 1 && h.d_input >= 1 &&
                                        h.n_heads >= 1 && h.d_ff >= 1 && h.kernel_size >= 1 && h.kernel_size % 2 == 1,
                                    message);
        s != TRANSCRIBE_OK) {
        return s;
    }
    std::snprintf(message, sizeof(message), "sensevoice: encoder d_model (%d) not divisible by n_heads (%d)",
                  h.d_model, h.n_heads);
    if (transcribe_status s = check(h.d_model % h.n_heads == 0, message); s != TRANSCRIBE_OK) return s;
    if (transcribe_status s = check(h.num_mels >= 1 && h.sample_rate >= 1 && h.n_fft >= 1 && h.win_length >= 1 &&
                                        h.hop_length >= 1 && h.lfr_m >= 1 && h.lfr_n >= 1,
                                    "sensevoice: frontend dimensions must be positive");
        s != TRANSCRIBE_OK) {
        return s;
    }
    const int64_t product = int64_t(h.num_mels) * h.lfr_m;
    std::snprintf(message, sizeof(message),
                  "sensevoice: encoder d_input (%d) must equal num_mels (%d) \xC3\x97 lfr_m (%d) = %lld", h.d_input,
                  h.num_mels, h.lfr_m, static_cast<long long>(product));
    if (transcribe_status s = check(h.d_input == product, message); s != TRANSCRIBE_OK) return s;

    struct TextRule {
        const std::string& value;
        const char* expected;
        const char* format;
    };
    const TextRule rules[] = {
        {h.attention_type, "sanm", "sensevoice: unsupported attention type \"%s\" (only \"sanm\" is implemented)"},
        {h.frontend_type, "kaldi_fbank_lfr",
         "sensevoice: unsupported frontend type \"%s\" (only \"kaldi_fbank_lfr\" is implemented)"},
        {h.window, "hamming", "sensevoice: unsupported frontend window \"%s\" (only \"hamming\" is implemented)"},
        {h.normalize, "per_feature",
         "sensevoice: unsupported frontend normalize \"%s\" (only \"per_feature\" is implemented)"},
        {h.fbank_style, "kaldi_htk", "sensevoice: unsupported fbank_style \"%s\" (only \"kaldi_htk\" is implemented)"},
    };
    for (const TextRule& rule : rules) {
        if (rule.value == rule.expected) continue;
        std::snprintf(message, sizeof(message), rule.format, rule.value.c_str());
        return check(false, message);
    }

    // The special rows index a 16-row table; refuse a file that points outside it.
    const int32_t rows[] = {h.lang_auto, h.lang_ja,       h.lang_zh, h.lang_en, h.lang_yue,
                            h.lang_ko,   h.lang_nospeech, h.withitn, h.woitn};
    for (int32_t row : rows) {
        if (row >= 0 && row < k_query_rows) continue;
        std::snprintf(message, sizeof(message), "sensevoice: special row index %d outside the query table [0, %d)",
                      row, k_query_rows);
        return check(false, message);
    }
    return TRANSCRIBE_OK;
}
}  // namespace

transcribe_status read_sensevoice_hparams(const gguf_context* gguf, SenseVoiceHParams& h) {
    if (gguf == nullptr) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
    struct U32Key {
        const char* key;
        int32_t SenseVoiceHParams::*field;
    };
    const U32Key encoder_keys[] = {
        {"stt.sensevoice.encoder.n_blocks", &SenseVoiceHParams::n_blocks},
        {"stt.sensevoice.encoder.tp_blocks", &SenseVoiceHParams::tp_blocks},
        {"stt.sensevoice.encoder.d_model", &SenseVoiceHParams::d_model},
        {"stt.sensevoice.encoder.d_input", &SenseVoiceHParams::d_input},
        {"stt.sensevoice.encoder.n_heads", &SenseVoiceHParams::n_heads},
        {"stt.sensevoice.encoder.d_ff", &SenseVoiceHParams::d_ff},
        {"stt.sensevoice.encoder.kernel_size", &SenseVoiceHParams::kernel_size},
        {"stt.sensevoice.encoder.sanm_shift", &SenseVoiceHParams::sanm_shift},
    };
    for (const U32Key& k : encoder_keys) {
        if (transcribe_status s = read_required_u32_kv(gguf, k.key, k_family, h.*k.field); s != TRANSCRIBE_OK) return s;
    }
    if (transcribe_status s = read_required_string_kv(gguf, "stt.sensevoice.encoder.attention_type", k_family,
                                                      h.attention_type);
        s != TRANSCRIBE_OK) {
        return s;
    }
    if (transcribe_status s = read_optional_bool_kv(gguf, "stt.sensevoice.encoder.normalize_before", k_family, true,
                                                    h.normalize_before);
        s != TRANSCRIBE_OK) {
        return s;
    }
    if (transcribe_status s = read_required_string_kv(gguf, "stt.frontend.type", k_family, h.frontend_type);
        s != TRANSCRIBE_OK) {
        return s;
    }
    const U32Key frontend_keys[] = {
        {"stt.frontend.num_mels", &SenseVoiceHParams::num_mels},
        {"stt.frontend.sample_rate", &SenseVoiceHParams::sample_rate},
        {"stt.frontend.n_fft", &SenseVoiceHParams::n_fft},
        {"stt.frontend.win_length", &SenseVoiceHParams::win_length},
        {"stt.frontend.hop_length", &SenseVoiceHParams::hop_length},
    };
    for (const U32Key& k : frontend_keys) {
        if (transcribe_status s = read_required_u32_kv(gguf, k.key, k_family, h.*k.field); s != TRANSCRIBE_OK) return s;
    }
    struct StringKey {
        const char* key;
        std::string SenseVoiceHParams::*field;
    };
    const StringKey frontend_texts[] = {
        {"stt.frontend.window", &SenseVoiceHParams::window},
        {"stt.frontend.normalize", &SenseVoiceHParams::normalize},
        {"stt.frontend.fbank_style", &SenseVoiceHParams::fbank_style},
    };
    for (const StringKey& k : frontend_texts) {
        if (transcribe_status s = read_required_string_kv(gguf, k.key, k_family, h.*k.field); s != TRANSCRIBE_OK) {
            return s;
        }
    }
    if (transcribe_status s = read_required_f32_kv(gguf, "stt.frontend.dither", k_family, h.dither);
        s != TRANSCRIBE_OK) {
        return s;
    }
    struct BoolKey {
        const char* key;
        bool SenseVoiceHParams::*field;
    };
    const BoolKey frontend_flags[] = {
        {"stt.frontend.upscale_samples", &SenseVoiceHParams::upscale_samples},
        {"stt.frontend.snip_edges", &SenseVoiceHParams::snip_edges},
    };
    for (const BoolKey& k : frontend_flags) {
        if (transcribe_status s = read_optional_bool_kv(gguf, k.key, k_family, true, h.*k.field); s != TRANSCRIBE_OK) {
            return s;
        }
    }
    const U32Key tail_keys[] = {
        {"stt.frontend.lfr_m", &SenseVoiceHParams::lfr_m},
        {"stt.frontend.lfr_n", &SenseVoiceHParams::lfr_n},
        {"stt.sensevoice.special.lang_auto", &SenseVoiceHParams::lang_auto},
        {"stt.sensevoice.special.lang_zh", &SenseVoiceHParams::lang_zh},
        {"stt.sensevoice.special.lang_en", &SenseVoiceHParams::lang_en},
        {"stt.sensevoice.special.lang_yue", &SenseVoiceHParams::lang_yue},
        {"stt.sensevoice.special.lang_ja", &SenseVoiceHParams::lang_ja},
        {"stt.sensevoice.special.lang_ko", &SenseVoiceHParams::lang_ko},
        {"stt.sensevoice.special.lang_nospeech", &SenseVoiceHParams::lang_nospeech},
        {"stt.sensevoice.special.withitn", &SenseVoiceHParams::withitn},
        {"stt.sensevoice.special.woitn", &SenseVoiceHParams::woitn},
    };
    for (const U32Key& k : tail_keys) {
        if (transcribe_status s = read_required_u32_kv(gguf, k.key, k_family, h.*k.field); s != TRANSCRIBE_OK) return s;
    }
    return check_hparams(h);
}

int32_t resolve_lid_idx(const SenseVoiceHParams& h, const char* language) {
    if (language == nullptr) return h.lang_auto;
    struct Row {
        const char* code;
        int32_t SenseVoiceHParams::*field;
    };
    static const Row rows[] = {
        {"zh", &SenseVoiceHParams::lang_zh},   {"en", &SenseVoiceHParams::lang_en},
        {"yue", &SenseVoiceHParams::lang_yue}, {"ja", &SenseVoiceHParams::lang_ja},
        {"ko", &SenseVoiceHParams::lang_ko},   {"nospeech", &SenseVoiceHParams::lang_nospeech},
    };
    for (const Row& row : rows) {
        if (std::strcmp(language, row.code) == 0) return h.*row.field;
    }
    return h.lang_auto;
}

void greedy_ctc(const float* log_probs, int n_frames, int n_vocab, std::vector<int32_t>& ids) {
    ids.clear();
    ids.reserve(static_cast<size_t>(n_frames > 0 ? n_frames : 0));
    if (n_vocab < 2) return;
    int32_t prev = -1;
    for (int t = 0; t < n_frames; ++t) {
        const float* row = log_probs + static_cast<size_t>(t) * static_cast<size_t>(n_vocab);
        int32_t best = 0;
        for (int32_t v = 1; v < n_vocab; ++v) {
            if (row[v] > row[best]) best = v;
        }
        if (best == prev) continue;
        if (best != 0) ids.push_back(best);
        prev = best;
    }
}

}  // namespace transcribe::sensevoice
