// The sensevoice family: a SAN-M encoder with a CTC head over Kaldi
// filter-bank features with four learned query rows in front.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/arch.h"

struct gguf_context;

namespace transcribe::sensevoice {

struct SenseVoiceHParams {
    int32_t n_blocks = 0;
    int32_t tp_blocks = 0;
    int32_t d_model = 0;
    int32_t d_input = 0;
    int32_t n_heads = 0;
    int32_t d_ff = 0;
    int32_t kernel_size = 0;
    int32_t sanm_shift = 0;
    std::string attention_type;
    bool normalize_before = true;
    int32_t n_vocab = 0;  // the tokenizer's vocabulary size

    std::string frontend_type;
    int32_t num_mels = 0;
    int32_t sample_rate = 0;
    int32_t n_fft = 0;
    int32_t win_length = 0;
    int32_t hop_length = 0;
    std::string window;
    std::string normalize;
    std::string fbank_style;
    float dither = 0.0f;
    bool upscale_samples = true;
    bool snip_edges = true;
    int32_t lfr_m = 0;
    int32_t lfr_n = 0;

    // Rows of the query table "enc.embed.weight", not vocabulary ids.
    int32_t lang_auto = 0;
    int32_t lang_zh = 0;
    int32_t lang_en = 0;
    int32_t lang_yue = 0;
    int32_t lang_ja = 0;
    int32_t lang_ko = 0;
    int32_t lang_nospeech = 0;
    int32_t withitn = 0;
    int32_t woitn = 0;
};

// Rows of the query table.
constexpr int32_t k_query_rows = 16;

// Reads and checks the family's keys: 1 null handle, 4 on a missing,
// mistyped or inconsistent key (logged), else 0.
transcribe_status read_sensevoice_hparams(const gguf_context* gguf, SenseVoiceHParams& hparams);

// The query row of a requested language; unknown languages use auto.
int32_t resolve_lid_idx(const SenseVoiceHParams& hparams, const char* language);

// Greedy CTC over frame-major log-probabilities, blank 0: repeats collapse,
// a blank separates equal ids, the lowest id wins a tie.
void greedy_ctc(const float* log_probs, int n_frames, int n_vocab, std::vector<int32_t>& ids);

}  // namespace transcribe::sensevoice
