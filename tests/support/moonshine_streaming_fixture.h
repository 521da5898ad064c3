// Small moonshine_streaming model files for tests and benchmarks: every key
// and tensor of a valid file, seeded random weights, and a planted model
// whose decoder walks a fixed chain of tokens.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "support/gguf_writer.h"
#include "support/sensevoice_fixture.h"

namespace test_support {

struct MutantTarget;

struct MoonshineStreamingShape {
    int frame_len = 8;
    int enc_layers = 2;
    int enc_d = 16;
    int enc_heads = 2;
    int enc_head_dim = 8;
    int enc_ffn = 24;
    std::vector<int32_t> windows = {16, 4, 2, 1};  // (left, right) per encoder layer
    int dec_layers = 2;
    int dec_d = 16;
    int dec_heads = 2;
    int dec_ffn = 20;
    int positions = 64;  // max_position_embeddings
    float partial_rotary_factor = 0.5f;
    int pad_head_dim = 0;
    bool adapter_proj = false;
    ggml_type matrix_type = GGML_TYPE_F32;
    // <unk> 0, <s> 1 (decoder start), </s> 2 (eos), then words.
    std::vector<std::string> tokens = {"<unk>", "<s>", "</s>", "\xE2\x96\x81hello", "\xE2\x96\x81world",
                                       "\xE2\x96\x81" "again", "!", "\xE2\x96\x81" "a", "\xE2\x96\x81" "b"};
    int vocab() const { return static_cast<int>(tokens.size()); }
};

// The fixtures' unigram tokenizer: piece 0 unknown, pieces 1 and 2 control, the rest normal.
void add_test_tokenizer(GgufWriter& w, const std::vector<std::string>& tokens);
// Grows the list to n pieces, each new one "\xE2\x96\x81t<index>".
void grow_vocabulary(std::vector<std::string>& tokens, size_t n);

void add_moonshine_streaming_keys(GgufWriter& w, const MoonshineStreamingShape& shape);
// Names, shapes and types of every tensor, in binding order.
std::vector<TensorSpec> moonshine_streaming_tensor_specs(const MoonshineStreamingShape& shape);
// Every tensor: `fill` first, seeded random values where it returns nothing
// (norm scales near 1); `values` (when given) receives what was written.
// Every tensor of `specs` in order: `fill` first, seeded random values where
// it returns nothing (norm scales near 1); `values` (when given) receives
// what was written. Rows that do not fit a quantised type are stored F32.
void add_spec_tensors(GgufWriter& w, const std::vector<TensorSpec>& specs, uint32_t seed, const TensorFill& fill = {},
                      std::map<std::string, std::vector<float>>* values = nullptr);
void add_moonshine_streaming_tensors(GgufWriter& w, const MoonshineStreamingShape& shape, uint32_t seed,
                                     const TensorFill& fill = {},
                                     std::map<std::string, std::vector<float>>* values = nullptr);
std::string write_moonshine_streaming_model(const std::string& path, const MoonshineStreamingShape& shape,
                                            uint32_t seed = 3);

// A model whose decoder ignores the audio (attention and feed-forward
// outputs zero) and, after token t, emits next[t]: token embedding row t and
// head row next[t] share one model dimension. Ids without a successor are
// never reached.
struct PlantedMoonshineStreaming {
    MoonshineStreamingShape shape;
    std::map<int32_t, int32_t> next;  // from decoder start (1)
    std::string write(const std::string& name) const;
};

// A tiny-class shape for the benchmark: frame_len 80, six encoder layers
// with windows (16, 4), E = D = 320, six decoder layers, 8 heads,
// feed-forward 1280, 32768 tokens; matrices in `type`.
MoonshineStreamingShape tiny_moonshine_streaming_shape(ggml_type type);

// `positions` learned positions (16 hold 32 ms of audio).
std::vector<uint8_t> moonshine_streaming_mutation_base(int positions = 16);
MutantTarget moonshine_streaming_target();

}  // namespace test_support
