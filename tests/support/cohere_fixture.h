// Small cohere model files for tests and benchmarks.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "support/gguf_writer.h"
#include "support/sensevoice_fixture.h"

namespace test_support {

struct CohereShape {
    int enc_layers = 2;
    int d_model = 8;  // encoder width
    int n_heads = 2;
    int d_ff = 16;
    int conv_kernel = 3;
    int channels = 2;  // subsampling_channels
    int pos_emb_max_len = 5000;
    int dec_layers = 1;
    int hidden = 8;  // decoder width
    int dec_heads = 2;
    int inner = 16;
    int max_seq_len = 32;
    std::string activation = "relu";
    bool log_softmax = true;
    bool q_bias = true;  // every block has attn.linear_q.bias
    ggml_type matrix_type = GGML_TYPE_F32;
    ggml_type conv_type = GGML_TYPE_F32;
    // The ten prompt pieces ("<|en|>" and "<|de|>" for the language), then
    // words; 1 is the end id.
    std::vector<std::string> tokens = {
        "<unk>",         "<|endoftext|>",   "<|startoftranscript|>", "<|en|>",         "<|de|>",
        "<|startofcontext|>", "<|emo:undefined|>", "<|pnc|>",        "<|noitn|>",      "<|notimestamp|>",
        "<|nodiarize|>", "\xE2\x96\x81",    "\xE2\x96\x81the",       "\xE2\x96\x81" "cat", "s",
        "\xE2\x96\x81" "dog"};
    std::vector<int32_t> token_types = {2, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 1, 1, 1, 1, 1};
    int32_t eos_id = 1;  // negative: no "tokenizer.ggml.eos_token_id"

    int vocab() const { return static_cast<int>(tokens.size()); }
};

// Vocabulary ids of the fixture.
inline constexpr int32_t k_cohere_eos = 1, k_cohere_nodiarize = 10, k_cohere_the = 12, k_cohere_cat = 13,
                         k_cohere_s = 14, k_cohere_dog = 15;
inline constexpr int k_cohere_prompt = 10;

// Every key of a valid cohere file.
void add_cohere_keys(GgufWriter& w, const CohereShape& shape);
// The names, shapes and types of every tensor, in lookup order.
std::vector<TensorSpec> cohere_tensor_specs(const CohereShape& shape);
// Every tensor, from `fill` where it gives values, else seeded random
// (running variances positive, norm scales near one).
void add_cohere_tensors(GgufWriter& w, const CohereShape& shape, uint32_t seed, const TensorFill& fill = {});
// The same for an edited list of specs.
void add_cohere_tensors(GgufWriter& w, const std::vector<TensorSpec>& specs, uint32_t seed, const TensorFill& fill = {});

// A decoder planted so that greedy decoding follows `schedule` (decoder
// position -> the token it predicts), then the end id: the layers are zero,
// the tied embedding puts each planted token on a channel of its own and the
// positional rows light the channel of the scheduled token a hundred times
// brighter (the end id's channel on unscheduled rows).
TensorFill cohere_planted_fill(const CohereShape& shape, std::map<int, int32_t> schedule);

// An assumed shape of the catalogue's 2 B model (bench/README.md): 48
// encoder blocks of width 1280 (8 heads, d_ff 5120, kernel 9, 256 channels,
// 128 mels), 8 decoder layers of 1024 (8 heads, inner 4096), 16 384 pieces;
// matrices in `type`, kernels in F16.
CohereShape full_cohere_shape(ggml_type type);
bool write_full_cohere(const std::string& path, ggml_type type, uint32_t seed = 42);

}  // namespace test_support
