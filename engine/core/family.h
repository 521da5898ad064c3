// The load and init_context hooks every family shares around its own work.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>

#include "core/arch.h"
#include "core/loader.h"
#include "core/model.h"

namespace transcribe {

// Microseconds of the steady clock.
inline int64_t steady_now_us() {
    return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// The keys every family reads before its own: capabilities, languages and
// the tokenizer, into caps that start with no languages.
template <typename Model>
transcribe_status read_family_keys(const Loader& loader, Model& model) {
    model.caps.n_languages = 0;
    model.caps.languages = nullptr;
    if (transcribe_status s = read_capability_kv(loader.gguf, model.caps); s != TRANSCRIBE_OK) return s;
    if (transcribe_status s = read_languages_kv(loader.gguf, model); s != TRANSCRIBE_OK) return s;
    return model.text_tokenizer.load(loader.gguf);
}

// A new Model of `arch`, filled by `fill(loader, params, model)`; on success
// its load time is stamped and it is handed out, on failure it is freed and
// `out` is left alone.
template <typename Model, typename Fill>
transcribe_status load_family_model(const Arch& arch, Loader& loader, const transcribe_model_load_params* params,
                                    transcribe_model** out, Fill fill) {
    const int64_t start = steady_now_us();
    auto model = std::make_unique<Model>();
    model->arch = &arch;
    if (transcribe_status s = fill(loader, params, *model); s != TRANSCRIBE_OK) return s;
    model->load_us = steady_now_us() - start;
    *out = model.release();
    return TRANSCRIBE_OK;
}

// A new Session over `model` with the parameters' thread count and
// precision; 1 when the model is not of `arch`.
template <typename Session>
transcribe_status init_family_session(const Arch& arch, transcribe_model* model,
                                      const transcribe_session_params* params, transcribe_session** out) {
    if (model == nullptr || model->arch != &arch) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
    auto* session = new Session();
    session->model = model;
    session->n_threads = params != nullptr ? params->n_threads : 0;
    session->precision = params != nullptr ? params->precision : 0;
    *out = session;
    return TRANSCRIBE_OK;
}

}  // namespace transcribe
