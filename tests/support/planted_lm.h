// A planted decoder-only language model for the audio-LLM family tests: a
// small byte-level BPE vocabulary with special pieces, and causal-LM layer
// weights under which greedy decoding follows a successor chain (the token
// chosen after id i is successor[i]), whatever the attention sees.
//
// The chain: token embeddings are one-hot (n_embd >= vocab), the attention
// output projection is zero, and layer 0's SwiGLU maps one-hot i to
// 4 x one-hot successor[i] on the residual; the tied head then scores the
// successor 4 against 1 for i itself. Later layers are zero (identity).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "support/gguf_writer.h"
#include "support/sensevoice_fixture.h"

namespace test_support {

struct PlantedVocab {
    std::vector<std::string> tokens;
    std::vector<int32_t> types;  // 1 normal, 3 control
    std::vector<std::string> merges;
    int32_t eos_id = -1;

    // Id of a piece, -1 when absent.
    int32_t id(const std::string& piece) const;
    int size() const { return static_cast<int>(tokens.size()); }
};

// `specials` first (control pieces, in order), then `plain` pieces as they
// are, then every byte piece and the left-to-right merges that make each of
// `words` one piece (byte-level text: "Ġ" for a leading space). `eos` names
// the end piece, one of the specials.
PlantedVocab planted_vocab(const std::vector<std::string>& specials, const std::vector<std::string>& plain,
                           const std::vector<std::string>& words, const std::string& eos);

// Writes the "tokenizer.ggml.*" keys of a "gpt2" / "qwen2" tokenizer.
void add_planted_tokenizer(GgufWriter& w, const PlantedVocab& vocab);

struct PlantedLmShape {
    int n_embd = 64;
    int n_head = 4;
    int n_head_kv = 2;
    int head_dim = 16;
    int n_ff = 64;
    int n_layer = 2;
    int vocab = 64;  // at most n_embd and n_ff
};

// The tensors of one causal-LM model, in ggml order (ne0 first).
enum class LmTensor {
    token_embd,   // [n_embd, vocab]
    attn_norm,    // [n_embd]
    ffn_norm,     // [n_embd]
    q,            // [n_embd, n_head * head_dim]
    k,            // [n_embd, n_head_kv * head_dim]
    v,            // [n_embd, n_head_kv * head_dim]
    o,            // [n_head * head_dim, n_embd]
    q_norm,       // [head_dim]
    k_norm,       // [head_dim]
    gate,         // [n_embd, n_ff]
    up,           // [n_embd, n_ff]
    down,         // [n_ff, n_embd]
    output_norm,  // [n_embd]
};

std::vector<int64_t> planted_lm_ne(LmTensor tensor, const PlantedLmShape& shape);

// The values of `tensor` of `layer` (ignored for the model-wide ones) for
// the chain; ids without a successor choose themselves.
std::vector<float> planted_lm_values(LmTensor tensor, int layer, const PlantedLmShape& shape,
                                     const std::map<int32_t, int32_t>& successor);

// Where a family's file keeps its decoder's tensors.
struct LmTensorNames {
    std::string layers = "dec.blocks.";  // layer i: "<layers><i>.<suffix>"
    bool qk_norm = true;                 // the layers hold attn.q_norm and attn.k_norm
    // Planted as the one-hot embedding: the embedding, and an untied head.
    std::vector<std::string> embeddings = {"dec.token_embd.weight"};
    std::string output_norm = "dec.output_norm.weight";
};

// Layer i's tensors in file order: norm_attn, norm_ffn, attn.q/k/v/o, the
// q/k norms when the names have them, ffn.gate/up/down; norms F32, gate and
// up in their own types (GGML_TYPE_COUNT: `matrix`), the rest `matrix`.
std::vector<TensorSpec> lm_layer_specs(const PlantedLmShape& shape, const LmTensorNames& names, int layer,
                                       ggml_type matrix, ggml_type gate = GGML_TYPE_COUNT,
                                       ggml_type up = GGML_TYPE_COUNT);

// Every layer's tensors, layer after layer.
void add_lm_layer_specs(std::vector<TensorSpec>& specs, const PlantedLmShape& shape, const LmTensorNames& names,
                        ggml_type matrix, ggml_type gate = GGML_TYPE_COUNT, ggml_type up = GGML_TYPE_COUNT);

// The planted values of the embeddings, the final norm and the layers'
// tensors under `names`; empty for every other name.
TensorFill planted_lm_fill(const PlantedLmShape& shape, const std::map<int32_t, int32_t>& successor,
                           const LmTensorNames& names = {});

// The one-hot model of a vocabulary: n_embd and n_ff the vocabulary rounded
// up to 16, 4 heads of 16 (2 for keys and values), 2 layers.
PlantedLmShape one_hot_lm(int vocab);

// Normal pieces "t<id>" until the vocabulary has `size` pieces (a full-size
// file's vocabulary).
void pad_vocab(PlantedVocab& vocab, int size);

// A norm's weight: "norm" in the name, which ends ".weight".
bool is_norm_weight(const std::string& name);

// A fixture's default values of tensor `index`: seeded uniform values in
// [-0.3, 0.3], shifted by 1 for a norm's weight.
std::vector<float> lm_default_values(const TensorSpec& spec, size_t index, uint32_t seed);

// Every tensor of `specs` in order, its values from `fill`, else from
// `defaults`.
void add_listed_tensors(GgufWriter& w, const std::vector<TensorSpec>& specs, uint32_t seed, const TensorFill& fill,
                        std::vector<float> (*defaults)(const TensorSpec&, size_t index, uint32_t seed));

// A file of `shape`: its keys, then its tensors with the seed's default values.
template <typename Shape>
bool write_shape_file(const std::string& path, const Shape& shape, void (*keys)(GgufWriter&, const Shape&),
                      void (*tensors)(GgufWriter&, const Shape&, uint32_t, const TensorFill&), uint32_t seed) {
    GgufWriter w;
    keys(w, shape);
    tensors(w, shape, seed, {});
    return w.write(path);
}

// A chain from `first` through `path`: successor[first] = path[0],
// successor[path[i]] = path[i + 1].
std::map<int32_t, int32_t> chain(int32_t first, const std::vector<int32_t>& path);

}  // namespace test_support
