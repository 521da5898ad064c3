// The init_context hook the audio-LLM families share: a session with the
// parameters' context limit and flash choices and a first key/value cache.
#pragma once

#include <cstdint>
#include <memory>

#include "core/audio_llm.h"
#include "core/env.h"
#include "core/family.h"

namespace transcribe::audio_llm {

// Allocates a new session's first cache of n_kv positions; 7 after
// "<family> init_context: KV cache allocation failed (...) — out of memory.".
transcribe_status init_session_kv(causal_lm::KvCache& kv, ggml_backend_t backend, int32_t n_kv, int32_t n_head_kv,
                                  int32_t head_dim, int32_t n_layer, ggml_type type, const char* family);

// A new Session over a Model of `arch`: n_ctx from parameters of at least
// 20 bytes, the encoder's flash switch as given and the decoder's on (both
// then open to the environment's overrides), and a cache of initial_kv
// positions of kv_type(precision) on the model's primary backend.
template <typename Session, typename Model>
transcribe_status init_session(const Arch& arch, transcribe_model* model, const transcribe_session_params* params,
                               bool enc_use_flash, int32_t initial_kv, ggml_type (*kv_type)(int32_t precision),
                               transcribe_session** out) {
    transcribe_session* made = nullptr;
    if (transcribe_status s = init_family_session<Session>(arch, model, params, &made); s != TRANSCRIBE_OK) return s;
    std::unique_ptr<Session> session(static_cast<Session*>(made));
    session->n_ctx = params != nullptr && params->struct_size >= 20 ? params->n_ctx : 0;
    session->enc_use_flash = enc_use_flash;
    session->dec_use_flash = true;
    flash::apply_env_overrides(session->enc_use_flash, session->dec_use_flash);
    const auto* m = static_cast<const Model*>(model);
    const auto& h = m->hparams;
    if (transcribe_status s = init_session_kv(session->kv, m->plan.primary, initial_kv, h.dec_n_kv_heads,
                                              h.dec_head_dim, h.dec_n_layers, kv_type(session->precision), arch.name);
        s != TRANSCRIBE_OK) {
        return s;
    }
    *out = session.release();
    return TRANSCRIBE_OK;
}

}  // namespace transcribe::audio_llm
