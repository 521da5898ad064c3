// Small canary model files for tests and benchmarks.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "support/gguf_writer.h"
#include "support/sensevoice_fixture.h"

namespace test_support {

struct CanaryShape {
    int enc_layers = 2;
    int d_model = 8;  // encoder width
    int n_heads = 2;
    int d_ff = 16;
    int conv_kernel = 3;
    int channels = 2;  // subsampling_channels
    int pos_emb_max_len = 5000;
    int dec_layers = 1;
    int dec_d_model = 8;
    int dec_heads = 2;
    int dec_ff = 16;
    int max_position = 32;
    bool proj = false;  // encoder_decoder_proj
    std::string activation = "relu";
    std::string prompt_format = "canary";
    bool single_sp = false;
    ggml_type matrix_type = GGML_TYPE_F32;
    ggml_type conv_type = GGML_TYPE_F32;
    // Pieces: the specials the prompts use, then words; 3 = control.
    std::vector<std::string> tokens = {
        "<unk>",           "<|endoftext|>", "<|startoftranscript|>", "<pad>",           "<|en|>",
        "<|de|>",          "<|transcribe|>", "<|translate|>",        "<|pnc|>",         "<|nopnc|>",
        "<|startofcontext|>", "<|emo:undefined|>", "<|noitn|>",        "<|notimestamp|>", "<|nodiarize|>",
        "\xE2\x96\x81",    "\xE2\x96\x81the", "\xE2\x96\x81" "cat",  "s",               "\xE2\x96\x81" "dog"};
    std::vector<int32_t> token_types = {2, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 1, 1, 1, 1, 1};
    // "stt.canary.special.<name>" keys written, with their ids.
    std::vector<std::pair<std::string, int32_t>> specials = {
        {"startoftranscript_id", 2}, {"endoftext_id", 1},      {"pad_id", 3},         {"transcribe_id", 6},
        {"translate_id", 7},         {"pnc_id", 8},            {"nopnc_id", 9},       {"startofcontext_id", 10},
        {"noitn_id", 12},            {"notimestamp_id", 13},   {"nodiarize_id", 14},
    };
    std::vector<std::string> lang_codes = {"en", "de"};
    std::vector<std::pair<std::string, int32_t>> lang_ids = {{"en", 4}, {"de", 5}};

    int vocab() const { return static_cast<int>(tokens.size()); }
};

// A FastConformer encoder's sizes and tensor types, as the canary code's
// and the canary_qwen files store it.
struct FastConformerSpecShape {
    int channels = 2;
    int d_model = 8;
    int n_heads = 2;
    int d_ff = 16;
    int conv_kernel = 3;
    int layers = 2;
    ggml_type matrix_type = GGML_TYPE_F32;
    ggml_type conv_type = GGML_TYPE_F32;      // the convolution module's kernels
    ggml_type pre_conv_type = GGML_TYPE_F32;  // the pre-encode kernels
    ggml_type pos_type = GGML_TYPE_COUNT;     // linear_pos; COUNT: as matrix_type
};
// The pre-encode ("enc.pre_encode.*", 128 mels) and block ("enc.blocks.<i>.*")
// tensors in lookup order.
void add_fastconformer_encoder_specs(std::vector<TensorSpec>& specs, const FastConformerSpecShape& shape);

// Decoder layer names of the canary code's families.
struct DecoderSpecNames {
    const char* layer;     // "dec.layer." + index + "."
    const char* norms[3];  // before self attention, cross attention, feed-forward
    const char* out;       // the attentions' output projection
    const char* up;
    const char* down;
};
// The tensors of `layers` decoder layers of width d and feed-forward ff.
void add_decoder_layer_specs(std::vector<TensorSpec>& specs, const DecoderSpecNames& names, int layers, int64_t d,
                             int64_t ff, ggml_type matrix_type);

// The front-end keys of the canary code's families (16 kHz, 128 mels, 512 /
// 400 / 160, hann, per_feature) and a unigram tokenizer of these pieces.
void add_mel_frontend_keys(GgufWriter& w, const std::vector<std::string>& tokens,
                           const std::vector<int32_t>& token_types);

// Every key of a valid canary file.
void add_canary_keys(GgufWriter& w, const CanaryShape& shape);
// The names, shapes and types of every tensor, in lookup order.
std::vector<TensorSpec> canary_tensor_specs(const CanaryShape& shape);
// Every tensor, from `fill` where it gives values, else seeded random
// (running variances positive, norm scales near one).
void add_canary_tensors(GgufWriter& w, const CanaryShape& shape, uint32_t seed, const TensorFill& fill = {});

// A decoder planted so that greedy decoding follows `schedule` (decoder
// position -> the token it predicts), then the end id 1: every decoder layer
// and the token embeddings are zero, so the residual carries the positional
// row; a scheduled row lights the channel the head maps to its token
// (channels 1 to 4 for ids 16 to 19, 5 for the control id 14); unscheduled
// rows are zero and the head bias alone picks the end id. Other tensors
// are left to the default.
TensorFill canary_planted_fill(const CanaryShape& shape, std::map<int, int32_t> schedule);

// Word pieces "▁t<n>" (normal) appended until the vocabulary holds `count`.
void pad_pieces(std::vector<std::string>& tokens, std::vector<int32_t>& token_types, size_t count);

// An assumed 1 B shape: 32 encoder blocks of width 1024 (8 heads, d_ff 4096,
// kernel 9, 256 channels, 128 mels), 4 decoder layers of 1024 (16 heads,
// d_ff 4096), 16 384 pieces; matrices in `type`, kernels in F16.
CanaryShape full_canary_shape(ggml_type type);
bool write_full_canary(const std::string& path, ggml_type type, uint32_t seed = 42);

}  // namespace test_support
