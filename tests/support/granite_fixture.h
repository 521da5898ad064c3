// Small granite speech model files for tests and benchmarks: every key and
// tensor of a valid file with seeded random weights.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "support/gguf_writer.h"
#include "support/planted_lm.h"
#include "support/sensevoice_fixture.h"

namespace test_support {

struct GraniteShape {
    int enc_layers = 2;
    int enc_hidden = 8;
    int enc_heads = 2;
    int enc_head_dim = 4;
    int num_mels = 4;  // input_dim is twice this
    int ctc_classes = 5;
    int ff_mult = 2;
    int conv_kernel = 3;
    int conv_expansion = 2;
    int max_pos_emb = 6;
    int context_size = 4;
    std::vector<int32_t> cat_hidden_layers = {};
    int prj_layers = 2;
    int prj_hidden = 8;
    int prj_intermediate = 12;
    int prj_heads = 2;
    int window_size = 6;
    int downsample_rate = 2;
    int dec_layers = 1;
    int dec_hidden = 8;
    int dec_intermediate = 12;
    int dec_heads = 2;
    int dec_kv_heads = 1;
    int dec_max_positions = 4096;
    bool tie_word_embeddings = false;
    bool word_timestamps = true;
    int n_fft = 64;
    int hop_length = 32;
    ggml_type matrix_type = GGML_TYPE_F32;
    ggml_type conv_type = GGML_TYPE_F32;
    float embedding_multiplier = 12.0f;
    float logits_scaling = 8.0f;
    float attention_multiplier = 0.0078125f;
    float residual_multiplier = 0.22f;
    std::string variant;        // "stt.variant", written when not empty
    std::string chat_template;  // "tokenizer.chat_template", written when not empty
    PlantedVocab planted;       // the vocabulary; empty: granite_pieces()
    int encoder_hidden_size() const { return enc_hidden * (1 + int(cat_hidden_layers.size())); }
    int vocab() const;  // the fixture's vocabulary size
    PlantedLmShape lm() const;  // the decoder, heads of dec_hidden / dec_heads
};

// The vocabulary: 256 byte pieces, then the chat pieces, the last one
// "<|end_of_role|>"; eos and bos are "<|end_of_text|>".
std::vector<std::string> granite_pieces();

// Every key of a valid file of this shape.
void add_granite_keys(GgufWriter& w, const GraniteShape& shape);
// Names, shapes and types of every tensor, in the order the loader binds them.
std::vector<TensorSpec> granite_tensor_specs(const GraniteShape& shape);

// The conformer encoder both granite families write: I inputs, width E,
// O CTC classes, FFN F, attention width A of heads head_dim wide, P
// relative positions each way, depthwise kernel K over X channels.
struct GraniteEncoderSpecs {
    int64_t I = 0, E = 0, O = 0, F = 0, A = 0, head_dim = 0, P = 0, K = 0, X = 0;
    int layers = 0;
    ggml_type matrix = GGML_TYPE_F32, conv = GGML_TYPE_F32;
    bool underscored = false;  // "ff1_up.weight" in place of "ff1.up.weight"
};
// The input linear, CTC projection and CTC bypass.
void add_granite_encoder_stem_specs(std::vector<TensorSpec>& specs, const GraniteEncoderSpecs& e);
// Every block's tensors ("enc.blocks.<i>.").
void add_granite_encoder_block_specs(std::vector<TensorSpec>& specs, const GraniteEncoderSpecs& e);
// Every tensor: `fill` first, seeded random values where it returns nothing
// (norm scales around 1, positive running variances).
void add_granite_tensors(GgufWriter& w, const GraniteShape& shape, uint32_t seed, const TensorFill& fill = {});
// A file of this shape with random weights; its path (empty on failure).
std::string write_granite_model(const std::string& path, const GraniteShape& shape, uint32_t seed = 3);

// The chat pieces as the specials, every byte piece and `words` as single
// pieces; "<|end_of_text|>" ends.
PlantedVocab granite_planted_vocab(const std::vector<std::string>& words);
// A decoder-only shape for `vocab` under which the planted chain decides
// (tied head, one layer, multipliers that keep the successor ahead).
GraniteShape planted_granite_shape(const PlantedVocab& vocab);
// The planted decoder (planted_lm.h) over the shape's random audio stages.
TensorFill granite_planted_fill(const GraniteShape& shape, const std::map<int32_t, int32_t>& successor);

// A 2B-class encoder and projector for the benchmark: 16 x 1024 encoder, 8
// heads of 128, context 200, kernel 15, expansion 2, 160 input values; a
// 2-layer Q-Former of 1024 over window 15, downsample 5; a one-layer decoder
// of 2048 (the audio stages do not use it); matrices in `type`.
GraniteShape full_granite_shape(ggml_type type);
// The same audio stages with a 2B-class decoder: 40 layers of 2048, 32 / 8
// heads of 64, SwiGLU 8192, 49 160 pieces (the chat pieces, the bytes, "ab",
// then filler pieces), tied head.
GraniteShape full_granite_run_shape(ggml_type type);

}  // namespace test_support
