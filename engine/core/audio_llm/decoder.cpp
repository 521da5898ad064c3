/*
 * Takes a decoder from its hyper-parameters to weights the graphs can use. The shape is checked on
 * its own and against the tokenizer, and tensor sizes are then derived from it to bind each layer
 * by name. Once bound, the gate and up weights of the layers are packed together, and each layer's
 * view is checked again in the form the blocks will run. The order matters: binding fills the
 * pointers that packing reads, and packing fills the one that the packed view prefers. Failures
 * are returned as a status at the first problem found.
 */
#include "core/audio_llm/decoder.h"

#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "core/checks.h"
#include "core/loader.h"
#include "core/weights.h"

namespace transcribe::audio_llm {

transcribe_status check_decoder(const DecoderShape& s, const char* family, const char* rms_norm_eps_key,
                                const DecoderTexts& texts) {
    // Must precede the divisibility check, which would otherwise divide by a zero n_kv_heads.
    if (s.n_layers < 1 || s.hidden < 1 || s.n_heads < 1 || s.n_kv_heads < 1 || s.head_dim < 1 ||
        s.intermediate < 1) {
        log_text(TRANSCRIBE_LOG_ERROR, texts.not_positive, family);
        return TRANSCRIBE_ERR_GGUF_LOAD;
    }
    // Each key/value head serves a whole group of query heads: 16 heads with 4 key/value heads
    // make groups of 4, while 16 with 6 would leave some over.
    if (s.n_heads % s.n_kv_heads != 0) {
        log_text(TRANSCRIBE_LOG_ERROR, texts.indivisible, family, static_cast<int>(s.n_heads),
                 static_cast<int>(s.n_kv_heads));
        return TRANSCRIBE_ERR_GGUF_LOAD;
    }
    return checks::all(family, {checks::epsilon(rms_norm_eps_key, s.rms_norm_eps)});
}

transcribe_status check_vocabulary(const DecoderShape& s, const Tokenizer& tokenizer, const char* family,
                                   const VocabTexts& texts) {
    // An empty text switches the end id check off, in which case a tokenizer without an end id
    // passes.
    const bool no_eos = texts.no_eos && tokenizer.eos_id < 0;
    // With both faults present, this flag decides which message is logged: the missing end id
    // here, or the size mismatch below.
    if (texts.eos_first && no_eos) {
        log_text(TRANSCRIBE_LOG_ERROR, texts.no_eos, family);
        return TRANSCRIBE_ERR_GGUF_LOAD;
    }
    const int pieces = static_cast<int>(tokenizer.tokens.size());
    if (pieces != s.vocab_size) {
        log_text(TRANSCRIBE_LOG_ERROR, texts.mismatch, family, pieces, static_cast<int>(s.vocab_size));
        return TRANSCRIBE_ERR_GGUF_LOAD;
    }
    if (no_eos) {
        log_text(TRANSCRIBE_LOG_ERROR, texts.no_eos, family);
        return TRANSCRIBE_ERR_GGUF_LOAD;
    }
    // A negative id is an absent one; the family's own checks say whether it may be.
    std::vector<checks::Rule> rules;
    for (auto [key, id] : {std::pair{"tokenizer.ggml.bos_token_id", tokenizer.bos_id},
                           std::pair{"tokenizer.ggml.eos_token_id", tokenizer.eos_id}}) {
        if (id >= 0) rules.push_back(checks::token(key, id, s.vocab_size));
    }
    return checks::all(family, rules);
}

transcribe_status check_token_ids(const DecoderShape& s, std::initializer_list<TokenKey> ids, const char* family,
                                  const Text<Arg::s, Arg::i, Arg::i>& outside) {
    // Ids are checked in the order given and the first bad one ends the check, so one message is
    // logged at most.
    for (auto [key, id] : ids) {
        if (id < 0) {
            // The key's UINT32 value, as the file holds it.
            return checks::all(family, {checks::token(key, static_cast<uint32_t>(id), s.vocab_size)});
        }
        if (id >= s.vocab_size) {
            log_text(TRANSCRIBE_LOG_ERROR, outside, family, static_cast<int>(id), static_cast<int>(s.vocab_size));
            return TRANSCRIBE_ERR_GGUF_LOAD;
        }
    }
    return TRANSCRIBE_OK;
}

causal_lm::BlockParams block_params(const DecoderShape& s) {
    causal_lm::BlockParams p;
    p.n_head = s.n_heads;
    p.n_head_kv = s.n_kv_heads;
    p.head_dim = s.head_dim;
    p.rope_n_ctx_orig = s.max_positions;
    p.rms_eps = s.rms_norm_eps;
    p.rope_theta = s.rope_theta;
    p.attn_scale = s.attention_scale;
    p.residual_scale = s.residual_scale;
    return p;
}

causal_lm::BlockView layer_view(const DecoderLayer& l, bool packed) {
    causal_lm::BlockView v;
    v.attn_norm = l.norm_attn;
    v.ffn_norm = l.norm_ffn;
    v.wq = l.q;
    v.wk = l.k;
    v.wv = l.v;
    v.wo = l.o;
    v.q_norm = l.q_norm;
    v.k_norm = l.k_norm;
    v.ffn_down = l.down;
    // Just one form is set: either the packed weight, or gate and up. Asking for packed before
    // packing has run falls back to the separate pair, since gate_up is still null.
    if (packed && l.gate_up != nullptr) {
        v.ffn_gate_up = l.gate_up;
    } else {
        v.ffn_gate = l.gate;
        v.ffn_up = l.up;
    }
    return v;
}

transcribe_status bind_decoder_layer(ggml_context* ctx, const DecoderShape& s, const LayerNames& names, int i,
                                     DecoderLayer& l, const char* family,
                                     const std::vector<weights::TensorRow>& extra) {
    static const std::vector<ggml_type> f32 = {GGML_TYPE_F32};
    const std::vector<ggml_type>& mat = weights::matrix_types();
    const int64_t H = s.hidden, I = s.intermediate, hd = s.head_dim;
    // The widths are computed in 64 bits from the head counts, not from the hidden size, so the
    // two may differ. With 16 heads, 8 key/value heads and a head_dim of 128, q is 2048 wide and k
    // and v are 1024.
    const int64_t q_dim = int64_t(s.n_heads) * hd, kv_dim = int64_t(s.n_kv_heads) * hd;
    auto name = [&](const char* suffix) {
        char text[128];
        std::snprintf(text, sizeof(text), "%s%d.%s", names.prefix, i, suffix);
        return std::string(text);
    };
    // Each row pairs the address of a layer field with the name, allowed types and dimensions its
    // tensor must have. The fields are therefore filled by the bind call below, not here.
    std::vector<weights::TensorRow> rows = {
        {&l.norm_attn, name("norm_attn.weight"), &f32, {H}},
        {&l.norm_ffn, name("norm_ffn.weight"), &f32, {H}},
        {&l.q, name("attn.q.weight"), &mat, {H, q_dim}},
        {&l.k, name("attn.k.weight"), &mat, {H, kv_dim}},
        {&l.v, name("attn.v.weight"), &mat, {H, kv_dim}},
        {&l.o, name("attn.o.weight"), &mat, {q_dim, H}},
    };
    if (names.qk_norm) {
        rows.push_back({&l.q_norm, name("attn.q_norm.weight"), &f32, {hd}});
        rows.push_back({&l.k_norm, name("attn.k_norm.weight"), &f32, {hd}});
    }
    rows.push_back({&l.gate, name("ffn.gate.weight"), &mat, {H, I}});
    rows.push_back({&l.up, name("ffn.up.weight"), &mat, {H, I}});
    rows.push_back({&l.down, name("ffn.down.weight"), &mat, {I, H}});
    // The family's own rows come last and go through the same bind call.
    rows.insert(rows.end(), extra.begin(), extra.end());
    if (transcribe_status st = weights::bind_tensors(ctx, rows, family); st != TRANSCRIBE_OK) return st;
    // Needs the bind to have succeeded, as both pointers are dereferenced. The comparison runs
    // only for a family that supplied a message.
    if (names.gate_up_mismatch && l.gate->type != l.up->type) {
        log_text(TRANSCRIBE_LOG_ERROR, names.gate_up_mismatch, i, static_cast<int>(l.gate->type),
                 static_cast<int>(l.up->type));
        return TRANSCRIBE_ERR_GGUF_LOAD;
    }
    return TRANSCRIBE_OK;
}

transcribe_status bind_token_embedding(ggml_context* ctx, const DecoderShape& s, const char* name,
                                       ggml_tensor*& out, const char* family) {
    out = ggml_get_tensor(ctx, name);
    if (out == nullptr) return refuse_load("%s: missing tensor \"%s\"", family, name);
    // ggml keeps unused dimensions at 1, so comparing all of them also refuses a tensor with extra
    // axes.
    const int64_t expected[GGML_MAX_DIMS] = {s.hidden, s.vocab_size, 1, 1};
    for (int d = 0; d < GGML_MAX_DIMS; ++d) {
        if (out->ne[d] != expected[d]) {
            return refuse_load("%s: %s ne[%d]=%lld, expected %lld", family, name, d,
                               static_cast<long long>(out->ne[d]), static_cast<long long>(expected[d]));
        }
    }
    return checks::weight_types(family, {out});
}

std::vector<ggml_tensor*> product_weights(const DecoderLayer& layer) {
    std::vector<ggml_tensor*> out;
    for (ggml_tensor* w : {layer.q, layer.k, layer.v, layer.o, layer.down}) {
        if (w != nullptr) out.push_back(w);
    }
    return out;
}

namespace {

// The CPU back end's repacked buffer type when it runs the product of every
// packed gate/up weight of `layers` (ggml then lays them out for its fastest
// kernel), else null.
ggml_backend_buffer_type_t gate_up_buffer_type(ggml_backend_t backend, const DecoderShape& s,
                                               const std::vector<DecoderLayer*>& layers) {
    ggml_backend_buffer_type_t buft = load_common::weight_repack_buffer_type(backend);
    if (buft == nullptr) return nullptr;
    // The last field is no_alloc: the probes carry only type and shape, so the context needs room
    // for tensor headers, not weights. One spare header is added to one per layer.
    ggml_init_params params{ggml_tensor_overhead() * (layers.size() + 1), nullptr, true};
    ggml_context* ctx = ggml_init(params);
    if (ctx == nullptr) return nullptr;
    bool runs = true;
    for (const DecoderLayer* l : layers) {
        if (l->gate == nullptr) continue;  // pack_gate_up reports it
        // The probe has the packed shape, gate and up together, hence twice the intermediate
        // width. Its type comes from each layer's own gate, since layers may differ.
        ggml_tensor* probe = ggml_new_tensor_2d(ctx, l->gate->type, s.hidden, 2 * int64_t(s.intermediate));
        if (probe == nullptr || !load_common::buffer_type_runs_product(buft, backend, probe)) {
            // One unsupported layer rules the buffer type out for the whole set, because the
            // packed weights share one buffer.
            runs = false;
            break;
        }
    }
    ggml_free(ctx);
    // The buffer type does not belong to the probing context, so it may be returned after that is
    // freed.
    return runs ? buft : nullptr;
}

}  // namespace

transcribe_status pack_decoder_layers(ggml_backend_t backend, const DecoderShape& s,
                                      const std::vector<DecoderLayer*>& layers,
                                      causal_lm::PackedGateUpHandles& handles, const char* family) {
    if (layers.empty()) return TRANSCRIBE_OK;
    std::vector<causal_lm::GateUpEntry> entries;
    // The address of gate_up is handed over so that packing can store its result in the layer. The
    // layers must therefore stay where they are until the call returns.
    for (DecoderLayer* l : layers) entries.push_back({l->gate, l->up, &l->gate_up});
    if (!causal_lm::pack_gate_up(backend, s.hidden, s.intermediate, entries, handles, family,
                                 gate_up_buffer_type(backend, s, layers))) {
        // Frees whatever a partly completed packing had already placed in the handles.
        handles.free();
        return TRANSCRIBE_ERR_GGUF_LOAD;
    }
    const causal_lm::BlockParams params = block_params(s);
    // Runs after packing because layer_view then picks gate_up, so the weight that is checked is
    // the one the graphs will multiply with. A layer that does not fit ends the loop with the
    // handles still held by the caller.
    for (size_t i = 0; i < layers.size(); ++i) {
        if (transcribe_status st = causal_lm::check_block(layer_view(*layers[i]), params, s.hidden, s.intermediate,
                                                          static_cast<int>(i), family);
            st != TRANSCRIBE_OK) {
            return st;
        }
    }
    return TRANSCRIBE_OK;
}

}  // namespace transcribe::audio_llm
