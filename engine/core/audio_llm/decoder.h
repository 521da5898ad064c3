// The decoder-only language model of the audio-LLM families, as the chassis
// knows it: the hyper-parameters each family fills from its own keys, the
// check every family runs on them, one layer's weights and their binding by
// name, the gate/up packing at load, and the description the graphs run.
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <type_traits>
#include <vector>

#include "core/audio_llm/texts.h"
#include "core/blocks/causal_lm.h"
#include "core/tokenizer/tokenizer.h"
#include "core/weights.h"
#include "ggml-backend.h"
#include "ggml.h"
#include "transcribe.h"

namespace transcribe::audio_llm {

// The language model's hyper-parameters.
struct DecoderShape {
    int32_t n_layers = 0;
    int32_t hidden = 0;        // model width
    int32_t intermediate = 0;  // SwiGLU width
    int32_t n_heads = 0;
    int32_t n_kv_heads = 0;
    int32_t head_dim = 0;
    int32_t max_positions = 0;  // a run's context limit and the rotary training context
    int32_t vocab_size = 0;
    float rms_norm_eps = 0.0f;
    float rope_theta = 0.0f;
    // The scaled variants: input embeddings × embedding_scale, logits ×
    // logits_scale, attention scores × attention_scale (0: 1/sqrt(head_dim)),
    // both residual branches × residual_scale.
    float embedding_scale = 1.0f;
    float logits_scale = 1.0f;
    float attention_scale = 0.0f;
    float residual_scale = 1.0f;
};

// The shape of a hyper-parameter record whose decoder fields have the usual
// names (dec_n_layers, dec_hidden or dec_hidden_size, dec_intermediate or
// dec_intermediate_size, dec_n_heads, dec_n_kv_heads, dec_head_dim,
// dec_max_position_embeddings, dec_vocab_size, dec_rms_norm_eps,
// dec_rope_theta), with the scales of a record that has the multipliers
// (dec_embedding_multiplier, dec_logits_scaling — its inverse, 1 when not
// positive —, dec_attention_multiplier, dec_residual_multiplier).
template <typename H>
DecoderShape decoder_shape_of(const H& h) {
    DecoderShape d;
    d.n_layers = h.dec_n_layers;
    if constexpr (requires { h.dec_hidden_size; }) {
        d.hidden = h.dec_hidden_size;
        d.intermediate = h.dec_intermediate_size;
    } else {
        d.hidden = h.dec_hidden;
        d.intermediate = h.dec_intermediate;
    }
    d.n_heads = h.dec_n_heads;
    d.n_kv_heads = h.dec_n_kv_heads;
    d.head_dim = h.dec_head_dim;
    d.max_positions = h.dec_max_position_embeddings;
    d.vocab_size = h.dec_vocab_size;
    d.rms_norm_eps = h.dec_rms_norm_eps;
    d.rope_theta = h.dec_rope_theta;
    if constexpr (requires { h.dec_embedding_multiplier; }) {
        d.embedding_scale = h.dec_embedding_multiplier;
        d.logits_scale = h.dec_logits_scaling > 0.0f ? 1.0f / h.dec_logits_scaling : 1.0f;
        d.attention_scale = h.dec_attention_multiplier;
        d.residual_scale = h.dec_residual_multiplier;
    }
    return d;
}

// The messages of check_decoder, each given the family's name first.
struct DecoderTexts {
    Text<Arg::s> not_positive = "%s: decoder hparams must be positive";
    // (heads, kv heads)
    Text<Arg::s, Arg::i, Arg::i> indivisible = "%s: n_heads (%d) not divisible by n_kv_heads (%d)";
};

// The one check of a decoder's hyper-parameters after its keys are read:
// positive layer count, widths and head counts, query heads a multiple of
// the key/value heads, then the RMS norm epsilon (read from the key
// `rms_norm_eps_key`) finite and >= 0. 0, or 4 after the failing text. A
// family calls it where its own key checks reach the decoder; checks on
// values the chassis relies on belong here.
transcribe_status check_decoder(const DecoderShape& shape, const char* family, const char* rms_norm_eps_key,
                                const DecoderTexts& texts = {});

// The messages of check_vocabulary; an empty no_eos skips that check.
struct VocabTexts {
    Text<Arg::s, Arg::i, Arg::i> mismatch = "%s: tokenizer vocab (%d) != decoder vocab_size (%d)";  // (pieces, vocab)
    Text<Arg::s> no_eos = "%s: GGUF tokenizer has no eos_token_id";
    bool eos_first = false;  // the end id is checked before the sizes
};

// The tokenizer against the decoder: as many pieces as the vocabulary, an
// end id, then its start and end ids (when present) within the vocabulary.
// 0, or 4 after the failing text.
transcribe_status check_vocabulary(const DecoderShape& shape, const Tokenizer& tokenizer, const char* family,
                                   const VocabTexts& texts = {});

// A token id a family read from the UINT32 key `key`.
struct TokenKey {
    const char* key;
    int32_t id;
};

// Every id a prompt feeds indexes the embedding: 0, or 4 after `outside`
// (id, vocabulary) for the first id at or past the vocabulary, or after the
// shared token rule's line for one whose key held a value above INT32_MAX
// (a negative id here).
transcribe_status check_token_ids(const DecoderShape& shape, std::initializer_list<TokenKey> ids, const char* family,
                                  const Text<Arg::s, Arg::i, Arg::i>& outside);

causal_lm::BlockParams block_params(const DecoderShape& shape);

// One layer's weights. q_norm and k_norm are null for a family without them;
// gate_up is the packed gate/up weight made at load.
struct DecoderLayer {
    ggml_tensor* norm_attn = nullptr;  // [hidden]
    ggml_tensor* norm_ffn = nullptr;   // [hidden]
    ggml_tensor* q = nullptr;          // [hidden, n_heads * head_dim]
    ggml_tensor* k = nullptr;          // [hidden, n_kv_heads * head_dim]
    ggml_tensor* v = nullptr;          // [hidden, n_kv_heads * head_dim]
    ggml_tensor* o = nullptr;          // [n_heads * head_dim, hidden]
    ggml_tensor* q_norm = nullptr;     // [head_dim]
    ggml_tensor* k_norm = nullptr;     // [head_dim]
    ggml_tensor* gate = nullptr;       // [hidden, intermediate]
    ggml_tensor* up = nullptr;         // [hidden, intermediate]
    ggml_tensor* down = nullptr;       // [intermediate, hidden]
    ggml_tensor* gate_up = nullptr;    // [hidden, 2 * intermediate], packed at load
};

// The layer as the causal-LM blocks take it: the packed gate/up weight when
// `packed` and the layer has one, else the separate gate and up weights.
causal_lm::BlockView layer_view(const DecoderLayer& layer, bool packed = true);

// The layer's attention and down weights, null ones left out: the graphs use
// each only as the first operand of ggml_mul_mat, so the loader may have them
// repacked (the gate and up weights are packed into one at load instead).
std::vector<ggml_tensor*> product_weights(const DecoderLayer& layer);

// Where a family keeps its layers' tensors in the file and what it checks.
struct LayerNames {
    const char* prefix = "dec.blocks.";  // layer i: "<prefix><i>.<suffix>", 128 bytes at most
    const char* count_key = nullptr;     // when set, the file must hold n_layers layers (weights::check_block_count)
    bool qk_norm = false;                // attn.q_norm.weight and attn.k_norm.weight follow attn.o.weight
    // Logged (layer, gate type, up type) when a layer's gate and up types
    // differ; empty: the family does not check.
    Text<Arg::i, Arg::i, Arg::i> gate_up_mismatch;
};

// Binds layer i: norm_attn, norm_ffn (F32), q, k, v, o, then q_norm, k_norm
// (F32) when the names have them, gate, up, down (matrix types), sized from
// the shape, then `extra` (the family's own tensors of the layer), then the
// gate/up type check. 4 at the first failure (logged), else 0.
transcribe_status bind_decoder_layer(ggml_context* ctx, const DecoderShape& shape, const LayerNames& names, int i,
                                     DecoderLayer& layer, const char* family,
                                     const std::vector<weights::TensorRow>& extra = {});

// The block count check of the names (when they name a key), then every
// layer in order into `layers` (resized to n_layers), with the rows
// extra(i, layer) gives (a family's own tensors of layer i) when set.
template <typename Layer>
transcribe_status bind_decoder_layers(
    ggml_context* ctx, const DecoderShape& shape, const LayerNames& names, std::vector<Layer>& layers,
    const char* family,
    const std::function<std::vector<weights::TensorRow>(int i, std::type_identity_t<Layer>& layer)>& extra = {}) {
    if (names.count_key != nullptr) {
        if (transcribe_status s = weights::check_block_count(ctx, names.count_key, shape.n_layers, names.prefix,
                                                             ".norm_attn.weight", family);
            s != TRANSCRIBE_OK) {
            return s;
        }
    }
    return weights::bind_blocks(layers, shape.n_layers, [&](int i, Layer& layer) {
        return bind_decoder_layer(ctx, shape, names, i, layer, family,
                                  extra ? extra(i, layer) : std::vector<weights::TensorRow>{});
    });
}

// The token embedding `name` of any weight type (it feeds get_rows and a
// tied head), [hidden, vocab]. 0, or 4 after "<family>: missing tensor
// \"<name>\"", "<family>: <name> ne[0]=<n>, expected <hidden>" (ne[1], the
// vocabulary; ne[2] and ne[3], 1) or the weight-type line of
// checks::weight_types.
transcribe_status bind_token_embedding(ggml_context* ctx, const DecoderShape& shape, const char* name,
                                       ggml_tensor*& out, const char* family);

// Packs every layer's gate and up weights into its gate_up (one weights
// buffer on `backend`, owned by `handles`), then checks each layer's packed
// view against the shape. 0 (nothing to do without layers); 4 when the
// packing fails (the handles freed) or a layer does not fit (logged).
transcribe_status pack_decoder_layers(ggml_backend_t backend, const DecoderShape& shape,
                                      const std::vector<DecoderLayer*>& layers,
                                      causal_lm::PackedGateUpHandles& handles, const char* family);

template <typename Layer>
transcribe_status pack_decoder(ggml_backend_t backend, const DecoderShape& shape, std::vector<Layer>& layers,
                               causal_lm::PackedGateUpHandles& handles, const char* family) {
    std::vector<DecoderLayer*> all;
    for (Layer& layer : layers) all.push_back(&layer);
    return pack_decoder_layers(backend, shape, all, handles, family);
}

// The decoder a graph runs: the shape, the embedding, the final norm, the
// head (the embedding itself when tied) and one view per layer.
struct Decoder {
    DecoderShape shape;
    ggml_tensor* token_embd = nullptr;   // [hidden, vocab], the rows looked up
    ggml_tensor* output_norm = nullptr;  // [hidden]
    ggml_tensor* head = nullptr;         // [hidden, vocab]: logits = head · h
    std::vector<causal_lm::BlockView> layers;
    bool head_prec_f32 = false;  // an F16 head multiplies at F32 precision
};

// The description of `layers` with their packed (or separate) gate/up.
template <typename Layer>
Decoder describe_decoder(const DecoderShape& shape, ggml_tensor* token_embd, ggml_tensor* output_norm,
                         ggml_tensor* head, const std::vector<Layer>& layers, bool packed = true) {
    Decoder d{shape, token_embd, output_norm, head, {}, false};
    d.layers.reserve(layers.size());
    for (const Layer& layer : layers) d.layers.push_back(layer_view(layer, packed));
    return d;
}

}  // namespace transcribe::audio_llm
