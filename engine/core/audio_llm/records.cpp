/*
 * Owns the ggml resources of a model and of its sessions, and sets them up. At load,
 * place_model_weights opens the file's tensor descriptions, binds them and places them on the back
 * ends; a session then gets its cache, compute context and scheduler. What the setup functions
 * store in the records is released by the two destructors, also after a failed load.
 */
#include "core/audio_llm/records.h"

#include <vector>

#include "core/log.h"
#include "core/weights.h"

namespace transcribe::audio_llm {

// Buffers and packed weights go before the back ends they were allocated on; freeing a back end
// first would leave them pointing at a dead device.
ModelBase::~ModelBase() {
    if (weights_ctx != nullptr) ggml_free(weights_ctx);
    safe_buffer_free(weights_buffer);
    gate_up.free();
    for (auto it = plan.backends.rbegin(); it != plan.backends.rend(); ++it) safe_backend_free(*it);
    plan.backends.clear();
}

SessionBase::~SessionBase() {
    kv.free();
    kv_batched.free();
    safe_sched_free(sched);  // before cpu, a member freed after this body
    if (compute_ctx != nullptr) ggml_free(compute_ctx);
}

bool SessionBase::new_compute_ctx(size_t bytes) {
    if (compute_ctx != nullptr) ggml_free(compute_ctx);
    // With no_alloc the context holds only tensor and graph descriptions, so `bytes` need not
    // cover tensor data. Tensors of the previous context are invalid from here on.
    ggml_init_params params = {bytes, nullptr, /*no_alloc=*/true};
    compute_ctx = ggml_init(params);
    return compute_ctx != nullptr;
}

void SessionBase::free_compute_ctx() {
    if (compute_ctx != nullptr) ggml_free(compute_ctx);
    // Nulled so that neither new_compute_ctx nor the destructor frees it again.
    compute_ctx = nullptr;
}

bool SessionBase::ensure_sched(const BackendPlan& plan, int graph_nodes) {
    // An existing scheduler is kept as it is: a later call with another plan or a larger
    // graph_nodes changes nothing, so the first call must ask for enough room.
    if (sched != nullptr) return true;
    std::vector<ggml_backend_t> backends = cpu.backends(plan.backends);
    sched = ggml_backend_sched_new(backends.data(), nullptr, static_cast<int>(backends.size()), graph_nodes, false,
                                   true);
    return sched != nullptr;
}

bool SessionBase::abort_requested() {
    if (abort_callback == nullptr || abort_callback(abort_user_data) == 0) return false;
    aborted = 1;
    return true;
}

transcribe_status place_model_weights(const Loader& loader, const transcribe_model_load_params* params,
                                      const char* family, ModelBase& model,
                                      const std::function<transcribe_status(ggml_context* ctx)>& bind,
                                      const std::function<std::vector<ggml_tensor*>()>& products,
                                      const std::function<std::vector<ggml_tensor*>()>& tied) {
    gguf_context* gguf = nullptr;
    if (transcribe_status s = load_common::open_weight_context(loader.path.c_str(), family, &model.weights_ctx, &gguf);
        s != TRANSCRIBE_OK) {
        return s;
    }
    const load_common::GgufOwner owner(gguf);
    if (transcribe_status s = bind(model.weights_ctx); s != TRANSCRIBE_OK) return s;
    // The `products` and `tied` callbacks run only now because the tensor pointers they list are
    // filled in by `bind`.
    return load_common::place_weights(params, loader.path.c_str(), gguf, model.weights_ctx, family, model, model.plan,
                                      &model.weights_buffer, products ? products() : std::vector<ggml_tensor*>{},
                                      tied ? tied() : std::vector<ggml_tensor*>{});
}

transcribe_status init_session_kv(causal_lm::KvCache& kv, ggml_backend_t backend, int32_t n_kv, int32_t n_head_kv,
                                  int32_t head_dim, int32_t n_layer, ggml_type type, const char* family,
                                  const Text<Arg::i, Arg::i, Arg::i, Arg::i>& failed) {
    if (causal_lm::kv_init(kv, backend, n_kv, n_head_kv, head_dim, n_layer, type)) return TRANSCRIBE_OK;
    // The family's own text replaces the general message; the status is the same either way.
    if (failed) {
        log_text(TRANSCRIBE_LOG_ERROR, failed, static_cast<int>(n_kv), static_cast<int>(n_head_kv),
                 static_cast<int>(head_dim), static_cast<int>(n_layer));
        return TRANSCRIBE_ERR_OUT_OF_MEMORY;
    }
    log_msg(TRANSCRIBE_LOG_ERROR,
            "%s init_context: KV cache allocation failed (n_ctx=%d, %d kv-heads x %d head-dim x %d layers) "
            "\xE2\x80\x94 out of memory.",
            family, n_kv, n_head_kv, head_dim, n_layer);
    return TRANSCRIBE_ERR_OUT_OF_MEMORY;
}

}  // namespace transcribe::audio_llm
