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

// The decoder layers' tensors "dec.blocks.<i>.<name>" of the audio-LLM
// files (norms F32, gate and up in their own types, the rest `matrix`).
void add_planted_lm_layer_specs(std::vector<TensorSpec>& specs, const PlantedLmShape& shape, ggml_type matrix,
                                ggml_type gate, ggml_type up);

// The planted values of "dec.token_embd.weight", "dec.output_norm.weight"
// and the "dec.blocks.<i>." tensors; empty for every other name.
TensorFill planted_lm_fill(const PlantedLmShape& shape, const std::map<int32_t, int32_t>& successor);

// A chain from `first` through `path`: successor[first] = path[0],
// successor[path[i]] = path[i + 1].
std::map<int32_t, int32_t> chain(int32_t first, const std::vector<int32_t>& path);

}  // namespace test_support
