// The model and session records every audio-LLM family builds on: what a
// model owns beside its own hyper-parameters and weights, what a session
// holds for its graphs and caches, and the init_context hook they share.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "core/arch.h"
#include "core/audio_llm/context.h"
#include "core/audio_llm/decoder.h"
#include "core/audio_llm/texts.h"
#include "core/backend.h"
#include "core/blocks/causal_lm.h"
#include "core/env.h"
#include "core/family.h"
#include "core/frontends/mel.h"
#include "core/loader.h"
#include "core/model.h"
#include "core/tokenizer/tokenizer.h"
#include "ggml-backend.h"
#include "ggml.h"

namespace transcribe::audio_llm {

// The destructor frees the weight context, the weight buffer, the packed
// gate/up weights and the back ends from last to first (contained frees);
// a family's own buffers go in its destructor, which runs first.
struct ModelBase : transcribe_model {
    ModelBase() = default;
    ~ModelBase() override;
    ModelBase(const ModelBase&) = delete;
    ModelBase& operator=(const ModelBase&) = delete;
    const Tokenizer* tokenizer() const override { return &text_tokenizer; }

    Tokenizer text_tokenizer;
    ggml_context* weights_ctx = nullptr;  // tensor descriptions of the file
    BackendPlan plan;
    ggml_backend_buffer_t weights_buffer = nullptr;
    causal_lm::PackedGateUpHandles gate_up;
    std::unique_ptr<MelFrontend> mel;  // null for a family with another front end
};

// The destructor frees both caches, the scheduler (before the CPU back end
// it drives) and the compute context.
struct SessionBase : transcribe_session {
    SessionBase() = default;
    ~SessionBase() override;
    SessionBase(const SessionBase&) = delete;
    SessionBase& operator=(const SessionBase&) = delete;

    // Replaces the compute context by one of `bytes` of tensor descriptions;
    // false when it cannot be made (the context is then null).
    bool new_compute_ctx(size_t bytes);
    void free_compute_ctx();
    // The scheduler over the plan's back ends (this session's CPU back end in
    // place of the plan's), made on first use with room for `graph_nodes`.
    bool ensure_sched(const BackendPlan& plan, int graph_nodes = 16384);
    // Asks the abort callback; true (aborted flag set) when it says stop.
    bool abort_requested();

    int32_t n_ctx = 0;  // requested context, 0 the model's
    ggml_context* compute_ctx = nullptr;
    ggml_backend_sched_t sched = nullptr;  // made by the first run, kept
    SessionCpu cpu;                        // outlives sched: the destructor frees sched first
    causal_lm::KvCache kv;
    causal_lm::KvCache kv_batched;
    int32_t kv_batched_n = 0;     // the utterances the batched cache was made for
    int32_t kv_batched_n_kv = 0;  // and its positions
    bool enc_use_flash = false;
    bool dec_use_flash = true;
};

// The model file's tensors as descriptions in model.weights_ctx, bound by
// `bind` (the family's tensor table), then placed on the back ends the
// parameters ask for (load_common::place_weights), the weights `products`
// lists after the binding (may be empty) where ggml repacks them, those
// `tied` lists (tables whose rows are looked up, also a product's weight)
// where it also looks their rows up. 0, or the first failure's status.
transcribe_status place_model_weights(const Loader& loader, const transcribe_model_load_params* params,
                                      const char* family, ModelBase& model,
                                      const std::function<transcribe_status(ggml_context* ctx)>& bind,
                                      const std::function<std::vector<ggml_tensor*>()>& products = {},
                                      const std::function<std::vector<ggml_tensor*>()>& tied = {});

// Where a decoder's token embedding and head are bound: the head null or
// the embedding itself when it is tied.
struct HeadSlots {
    ggml_tensor* const* token_embd = nullptr;
    ggml_tensor* const* head = nullptr;

    ggml_tensor* embedding() const { return token_embd != nullptr ? *token_embd : nullptr; }
    // The head when it is a weight of its own, else null.
    ggml_tensor* own_head() const {
        ggml_tensor* h = head != nullptr ? *head : nullptr;
        return h != embedding() ? h : nullptr;
    }
    // The token embedding when the head is tied to it, else null.
    ggml_tensor* tied() const { return own_head() == nullptr ? embedding() : nullptr; }
};

// place_model_weights with the product weights of the decoder layers
// `layers` and the head repacked (a head tied to the token embedding where
// the repacked layout also looks its rows up), then `placed` (the family's
// transforms of the placed weights; may be empty), then the gate/up packing
// of the layers (pack_decoder). 0, or the first failure's status.
template <typename Layer>
transcribe_status place_decoder_model(const Loader& loader, const transcribe_model_load_params* params,
                                      const char* family, ModelBase& model, const DecoderShape& shape,
                                      std::vector<Layer>& layers, const HeadSlots& heads,
                                      const std::function<transcribe_status(ggml_context* ctx)>& bind,
                                      const std::function<transcribe_status()>& placed = {}) {
    const auto products = [&layers, &heads] {
        std::vector<ggml_tensor*> out;
        for (const Layer& layer : layers) {
            const std::vector<ggml_tensor*> weights = product_weights(layer);
            out.insert(out.end(), weights.begin(), weights.end());
        }
        if (heads.own_head() != nullptr) out.push_back(heads.own_head());
        return out;
    };
    const auto tied = [&heads] {
        return heads.tied() != nullptr ? std::vector<ggml_tensor*>{heads.tied()} : std::vector<ggml_tensor*>{};
    };
    if (transcribe_status s = place_model_weights(loader, params, family, model, bind, products, tied);
        s != TRANSCRIBE_OK) {
        return s;
    }
    if (placed) {
        if (transcribe_status s = placed(); s != TRANSCRIBE_OK) return s;
    }
    return pack_decoder(model.plan.primary, shape, layers, model.gate_up, family);
}

// Allocates a new session's first cache of n_kv positions; 7 after
// `failed` (n_kv, kv heads, head dim, layers) or, when it is empty,
// "<family> init_context: KV cache allocation failed (...) — out of memory.".
transcribe_status init_session_kv(causal_lm::KvCache& kv, ggml_backend_t backend, int32_t n_kv, int32_t n_head_kv,
                                  int32_t head_dim, int32_t n_layer, ggml_type type, const char* family,
                                  const Text<Arg::i, Arg::i, Arg::i, Arg::i>& failed = {});

// A new Session over a Model of `arch`: n_ctx from parameters of at least
// 20 bytes, the encoder's flash switch as given and the decoder's on (both
// then open to the environment's overrides), and a cache of initial_kv
// positions of kv_cache_type(precision) on the model's primary backend,
// shaped by decoder_shape(model hyper-parameters); no cache when initial_kv
// is 0 (each run makes its own). `kv_failed` as for init_session_kv.
template <typename Session, typename Model>
transcribe_status init_session(const Arch& arch, transcribe_model* model, const transcribe_session_params* params,
                               bool enc_use_flash, int32_t initial_kv, transcribe_session** out,
                               const Text<Arg::i, Arg::i, Arg::i, Arg::i>& kv_failed = {}) {
    transcribe_session* made = nullptr;
    if (transcribe_status s = init_family_session<Session>(arch, model, params, &made); s != TRANSCRIBE_OK) return s;
    std::unique_ptr<Session> session(static_cast<Session*>(made));
    session->n_ctx = params != nullptr && params->struct_size >= 20 ? params->n_ctx : 0;
    session->enc_use_flash = enc_use_flash;
    session->dec_use_flash = true;
    flash::apply_env_overrides(session->enc_use_flash, session->dec_use_flash);
    const auto* m = static_cast<const Model*>(model);
    const DecoderShape shape = decoder_shape(m->hparams);
    if (initial_kv < 1) {
        *out = session.release();
        return TRANSCRIBE_OK;
    }
    if (transcribe_status s = init_session_kv(session->kv, m->plan.primary, initial_kv, shape.n_kv_heads,
                                              shape.head_dim, shape.n_layers, kv_cache_type(session->precision),
                                              arch.name, kv_failed);
        s != TRANSCRIBE_OK) {
        return s;
    }
    *out = session.release();
    return TRANSCRIBE_OK;
}

}  // namespace transcribe::audio_llm
