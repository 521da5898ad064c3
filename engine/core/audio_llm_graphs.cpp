/*
 * Packs and checks a decoder's layers at load, and builds the graph that decodes one token against
 * a filled KV cache. The step graph runs from token embedding through the blocks, the output norm
 * and the head to logits and their argmax. Its inputs are returned in StepIO for the caller to
 * fill before each run.
 */
#include "core/audio_llm_graphs.h"

#include "core/log.h"

namespace transcribe::audio_llm {

namespace {

// Node capacity of the step graph. ggml aborts when a graph outgrows it, so a much deeper decoder
// needs a larger value, within the scheduler's graph_nodes.
constexpr int k_one_step_nodes = 8192;

ggml_tensor* step_input(ggml_tensor* t, const char* name) {
    ggml_set_name(t, name);
    // Marking it as an input keeps the allocator from reusing its memory for other tensors before
    // it is read.
    ggml_set_input(t);
    return t;
}

}  // namespace

transcribe_status pack_decoder_layers(ggml_backend_t backend, int32_t n_embd, int32_t n_ff,
                                      const std::vector<causal_lm::GateUpEntry>& entries,
                                      const std::function<causal_lm::BlockView(size_t)>& view_of,
                                      const causal_lm::BlockParams& params, causal_lm::PackedGateUpHandles& handles,
                                      const char* family) {
    if (!causal_lm::pack_gate_up(backend, n_embd, n_ff, entries, handles, family)) {
        // Releases whatever was packed before the failure. When a later block check fails instead,
        // the handles stay filled and their owner frees them.
        handles.free();
        return TRANSCRIBE_ERR_GGUF_LOAD;
    }
    for (size_t i = 0; i < entries.size(); ++i) {
        if (transcribe_status s = causal_lm::check_block(view_of(i), params, n_embd, n_ff, static_cast<int>(i), family);
            s != TRANSCRIBE_OK) {
            return s;
        }
    }
    return TRANSCRIBE_OK;
}

StepGraph build_step_graph(ggml_context* ctx, const DecoderView& d, const causal_lm::KvCache& cache, int n_kv,
                           bool use_flash, const char* family) {
    StepGraph g;
    if (ctx == nullptr || n_kv < 1) {
        log_msg(TRANSCRIBE_LOG_ERROR, "%s step: invalid arg (max_n_kv=%d)", family, n_kv);
        return g;
    }
    if (cache.k == nullptr || cache.v == nullptr) {
        log_msg(TRANSCRIBE_LOG_ERROR, "%s step: kv_cache not initialized", family);
        return g;
    }
    // n_kv is the number of cache positions a step attends to and the mask's width, so it may
    // equal the cache's size but not pass it: 4096 fits a cache of 4096, 4097 is refused.
    if (n_kv > cache.n_ctx) {
        log_msg(TRANSCRIBE_LOG_ERROR, "%s step: max_n_kv=%d exceeds kv_cache.n_ctx=%d", family, n_kv, cache.n_ctx);
        return g;
    }
    ggml_cgraph* graph = ggml_new_graph_custom(ctx, k_one_step_nodes, false);
    if (graph == nullptr) {
        log_msg(TRANSCRIBE_LOG_ERROR, "%s step: ggml_new_graph_custom failed", family);
        return g;
    }
    StepIO& io = g.io;
    io.token = step_input(ggml_new_tensor_1d(ctx, GGML_TYPE_I32, 1), "step.input_id");
    io.position = step_input(ggml_new_tensor_1d(ctx, GGML_TYPE_I32, 1), "step.position");
    io.kv_idx = step_input(ggml_new_tensor_1d(ctx, GGML_TYPE_I64, 1), "step.kv_idx");
    io.mask = step_input(ggml_new_tensor_2d(ctx, GGML_TYPE_F16, n_kv, 1), "step.mask");

    ggml_tensor* x = ggml_get_rows(ctx, d.token_embd, io.token);
    for (size_t i = 0; i < d.layers.size(); ++i) {
        x = causal_lm::block_step(ctx, graph, x, d.layers[i], d.params, cache, static_cast<int>(i), n_kv, io.mask,
                                  io.position, io.kv_idx, use_flash);
        // Returns a fresh StepGraph, not `g`, whose inputs are already set though no graph is
        // complete.
        if (x == nullptr) return {};
    }
    x = ggml_mul(ctx, ggml_rms_norm(ctx, x, d.params.rms_eps), d.output_norm);
    g.logits = ggml_reshape_1d(ctx, ggml_mul_mat(ctx, d.head, x), d.vocab);
    ggml_set_name(g.logits, "step.logits");
    ggml_set_output(g.logits);
    io.argmax = ggml_argmax(ctx, g.logits);
    ggml_set_name(io.argmax, "step.argmax");
    // Output tensors keep their memory until the run ends, so both the logits and the argmax can
    // be read back afterwards.
    ggml_set_output(io.argmax);
    ggml_build_forward_expand(graph, io.argmax);
    ggml_build_forward_expand(graph, g.logits);
    io.graph = graph;
    return g;
}

}  // namespace transcribe::audio_llm
