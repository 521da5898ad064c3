/*
 * Takes an encoder run from a fresh compute context to a computed graph. The caller renews the
 * context, builds its graph, has it allocated and then computes it, in that order, since computing
 * needs the tensors' memory. The context is replaced each time while the scheduler is kept, and
 * both pointers stay with the caller.
 */
#include "core/encoder_run.h"

#include <vector>

#include "core/log.h"

namespace transcribe {

namespace {
constexpr const char* k_oom_advice =
    " \xE2\x80\x94 out of memory. Split long audio into shorter segments (see transcribe_capabilities.max_audio_ms).";
}  // namespace

transcribe_status renew_compute_context(ggml_context*& ctx, size_t bytes, const char* family) {
    if (ctx != nullptr) ggml_free(ctx);
    ggml_init_params params = {bytes, nullptr, /*no_alloc=*/true};
    ctx = ggml_init(params);
    if (ctx == nullptr) {
        log_msg(TRANSCRIBE_LOG_ERROR, "%s run: compute context allocation failed%s", family, k_oom_advice);
        return TRANSCRIBE_ERR_OUT_OF_MEMORY;
    }
    return TRANSCRIBE_OK;
}

transcribe_status alloc_on_scheduler(ggml_backend_sched_t& sched, SessionCpu& cpu, const BackendPlan& plan,
                                     int graph_nodes, ggml_cgraph* graph, const char* family) {
    // graph_nodes counts only when the scheduler is made, so the first value must be large enough
    // for later graphs too.
    if (sched == nullptr) {
        std::vector<ggml_backend_t> backends = cpu.backends(plan.backends);
        sched = ggml_backend_sched_new(backends.data(), nullptr, static_cast<int>(backends.size()), graph_nodes, false,
                                       true);
        if (sched == nullptr) {
            log_msg(TRANSCRIBE_LOG_ERROR, "%s run: scheduler allocation failed%s", family, k_oom_advice);
            return TRANSCRIBE_ERR_OUT_OF_MEMORY;
        }
    }
    // Drops the assignments of the previous graph, which must be gone before another is allocated.
    ggml_backend_sched_reset(sched);
    if (!ggml_backend_sched_alloc_graph(sched, graph)) {
        log_msg(TRANSCRIBE_LOG_ERROR, "%s run: encoder graph allocation failed%s", family, k_oom_advice);
        return TRANSCRIBE_ERR_OUT_OF_MEMORY;
    }
    return TRANSCRIBE_OK;
}

transcribe_status compute_on_scheduler(ggml_backend_sched_t sched, SessionCpu& cpu, int n_threads,
                                       ggml_cgraph* graph, const char* /*family*/, const char* failure) {
    cpu.configure(sched, n_threads);
    const ggml_status status = ggml_backend_sched_graph_compute(sched, graph);
    if (status != GGML_STATUS_SUCCESS) {
        // Printed through %s, so a percent sign in the message stays plain text.
        log_msg(TRANSCRIBE_LOG_ERROR, "%s", failure);
        return TRANSCRIBE_ERR_GGUF_LOAD;
    }
    return TRANSCRIBE_OK;
}

}  // namespace transcribe
