/*
 * Builds the ggml graphs of the model and runs the encoder over one window of mel frames. The
 * decoder builders are thin: they pass the model's decoder view and a parameter set from
 * decoder_params to the shared attn_decoder block, whereas the encoder graph is put together here.
 * Graph tensors live in the session's compute context, which the next ensure_compute_ctx call
 * wipes, so a result that must outlive its graph is copied out; for the encoder that is
 * session.enc_out, which has its own buffer. A run goes from context to graph, scheduler
 * allocation, input upload and compute, in that order.
 */
#include <cstdio>

#include "core/backend.h"
#include "core/blocks/attn_encoder.h"
#include "core/blocks/conformer.h"
#include "core/debug.h"
#include "core/family.h"
#include "core/log.h"
#include "ggml-backend.h"
#include "models/whisper/whisper.h"

namespace transcribe::whisper {

namespace {

constexpr int k_encoder_nodes = 8192;
// Twice the encoder graph's 8192: ggml's scheduler needs at least as many slots as a graph has
// nodes and leafs, and it adds copies of tensors that cross backends.
constexpr int k_sched_nodes = 16384;
// Nodes one encoder block adds at most, and those around the blocks.
constexpr int k_enc_block_nodes = 40;
constexpr int k_enc_fixed_nodes = 64;

// Names t and marks it so its data is still there when the dump code reads it after the run.
// Returns the mark call's result, so it can wrap a builder call in place.
ggml_tensor* dump_named(ggml_tensor* t, const char* name) {
    ggml_set_name(t, name);
    return debug::mark_tensor_for_dump(t);
}

// Copies tensor pointers; the weights stay in the model's context. There is no key bias to copy,
// while query, value and output have one.
attn_encoder::LayerView layer_view(const WhisperEncBlock& b) {
    attn_encoder::LayerView v;
    v.norm_attn_w = b.norm_attn_w;
    v.norm_attn_b = b.norm_attn_b;
    v.q_w = b.q_w;
    v.q_b = b.q_b;
    v.k_w = b.k_w;
    v.v_w = b.v_w;
    v.v_b = b.v_b;
    v.out_w = b.out_w;
    v.out_b = b.out_b;
    v.norm_ffn_w = b.norm_ffn_w;
    v.norm_ffn_b = b.norm_ffn_b;
    v.fc1_w = b.fc1_w;
    v.fc1_b = b.fc1_b;
    v.fc2_w = b.fc2_w;
    v.fc2_b = b.fc2_b;
    return v;
}

// Time-major convolution of x [d_in, n] with a [3, d_in, d_out] kernel, one
// zero frame at each end, plus the bias over time, GELU -> [d_out, n_out].
ggml_tensor* conv_gelu(ggml_context* ctx, ggml_tensor* x, ggml_tensor* kernel, ggml_tensor* bias, int stride) {
    // The convolution runs along ne[0], so time has to become the first dimension; ggml_cont turns
    // the transposed view into contiguous memory. The last line undoes the swap for the next
    // layer.
    ggml_tensor* t = ggml_cont(ctx, ggml_transpose(ctx, x));  // [n, d_in]
    t = conformer::conv_1d_f32(ctx, kernel, t, stride, 1, 1);  // [n_out, d_out]
    // Reshaped to [1, d_out], the bias is repeated over the n_out frames; as a plain [d_out]
    // vector it would line up with time instead of channels.
    t = ggml_add(ctx, t, ggml_reshape_2d(ctx, bias, 1, bias->ne[0]));
    t = ggml_gelu_erf(ctx, t);
    return ggml_cont(ctx, ggml_transpose(ctx, t));
}

}  // namespace

// Gives the session an empty compute context of at least the given size. One that is large enough
// is reset and reused, which drops the tensors and graphs built in it, so pointers from an earlier
// graph are dead after this call. The context is created with no_alloc: it holds headers, and the
// data is placed by the scheduler.
bool ensure_compute_ctx(WhisperSession& session, uint64_t bytes) {
    if (session.compute_ctx != nullptr && session.compute_ctx_size >= bytes) {
        ggml_reset(session.compute_ctx);
        return true;
    }
    if (session.compute_ctx != nullptr) ggml_free(session.compute_ctx);
    // Cleared before the new init, so a failure leaves a null context of size 0 and the next call
    // starts afresh.
    session.compute_ctx_size = 0;
    ggml_init_params params{static_cast<size_t>(bytes), nullptr, true};
    session.compute_ctx = ggml_init(params);
    if (session.compute_ctx == nullptr) return false;
    session.compute_ctx_size = bytes;
    return true;
}

// Settings shared by the decoder builders below, so that cache filling, prefill and stepping agree
// on heads, activation and cross mask. Callers vary two things: kv_pad, and whether the output is
// log-softmaxed or left as logits.
attn_decoder::DecoderParams decoder_params(const WhisperHParams& hparams, int32_t kv_pad, bool log_softmax) {
    attn_decoder::DecoderParams p;
    p.family = "whisper";
    p.n_heads = hparams.dec_n_heads;
    p.activation = attn_decoder::Activation::gelu_erf;
    p.log_softmax = log_softmax;
    p.taps = attn_decoder::Taps::layer_outputs;
    p.kv_pad = kv_pad;
    p.cross_mask = true;
    return p;
}

// Lays out mel [num_mel_bins, n_mel_frames] -> two convolutions -> positions -> blocks -> final
// norm [d, T_enc] without computing anything. A refused input returns the default EncoderGraph,
// which the caller recognises by its null graph.
EncoderGraph build_encoder_graph(ggml_context* ctx, const WhisperWeights& w, const WhisperHParams& h,
                                 int n_mel_frames, bool flash) {
    EncoderGraph g;
    if (ctx == nullptr || n_mel_frames <= 0) {
        log_msg(TRANSCRIBE_LOG_ERROR, "whisper encoder: invalid arg (ctx=%p, n_mel_frames=%d)", static_cast<void*>(ctx),
                n_mel_frames);
        return g;
    }
    if (n_mel_frames % 2 != 0) {
        log_msg(TRANSCRIBE_LOG_ERROR,
                "whisper encoder: n_mel_frames=%d must be even (stride-2 conv2 would produce fractional T_enc)",
                n_mel_frames);
        return g;
    }
    // The second convolution halves time: 3000 mel frames give 1500 positions. More positions than
    // the table has rows would make the view below run past its end.
    const int T_enc = n_mel_frames / 2;
    if (T_enc > h.max_source_positions) {
        log_msg(TRANSCRIBE_LOG_ERROR, "whisper encoder: T_enc=%d exceeds max_source_positions=%d", T_enc,
                h.max_source_positions);
        return g;
    }
    const int64_t n_blocks = static_cast<int64_t>(w.enc_blocks.size());
    // With 40 nodes a block and 64 around them, 203 blocks need 8184 nodes and pass, while 204
    // need 8224 and are refused. Tested here because ggml aborts the process when a graph
    // overflows.
    if (n_blocks * k_enc_block_nodes + k_enc_fixed_nodes > k_encoder_nodes) {
        log_msg(TRANSCRIBE_LOG_ERROR, "whisper encoder: %lld blocks exceed the graph's %d nodes",
                static_cast<long long>(n_blocks), k_encoder_nodes);
        return g;
    }
    // Room for the graph object and one tensor header per possible node. Tested before the first
    // tensor is made, since ggml offers no clean way back when a context runs full midway.
    const size_t need = ggml_graph_overhead_custom(k_encoder_nodes, false) +
                        static_cast<size_t>(k_encoder_nodes) * ggml_tensor_overhead();
    if (ggml_get_mem_size(ctx) - ggml_used_mem(ctx) < need) {
        log_msg(TRANSCRIBE_LOG_ERROR, "whisper encoder: compute context too small (%zu bytes free, %zu needed)",
                ggml_get_mem_size(ctx) - ggml_used_mem(ctx), need);
        return g;
    }
    const int64_t d = h.enc_d_model;

    g.mel_in = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, h.num_mel_bins, n_mel_frames);
    ggml_set_name(g.mel_in, "enc.mel.in");
    ggml_set_input(g.mel_in);
    // An input's memory is reused once its last reader ran; the dump reads it after.
    debug::mark_tensor_for_dump(g.mel_in);

    g.conv1_out = dump_named(conv_gelu(ctx, g.mel_in, w.conv0_w, w.conv0_b, 1), "enc.conv1.out");
    g.conv2_out = dump_named(conv_gelu(ctx, g.conv1_out, w.conv1_w, w.conv1_b, 2), "enc.conv2.out");
    ggml_tensor* pos = w.enc_pos_emb;
    // A shorter window uses the first T_enc rows of the table through a view, without a copy.
    if (T_enc != h.max_source_positions) pos = ggml_view_2d(ctx, w.enc_pos_emb, d, T_enc, w.enc_pos_emb->nb[1], 0);
    g.pos_emb = dump_named(pos, "enc.pos_emb");
    g.embed_out = dump_named(ggml_add(ctx, g.conv2_out, g.pos_emb), "enc.embed.out");

    attn_encoder::LayerParams params;
    params.n_heads = h.enc_n_heads;
    params.flash = flash;
    params.activation = attn_encoder::Activation::gelu_erf;
    ggml_tensor* x = g.embed_out;
    char name[GGML_MAX_NAME];
    for (int64_t i = 0; i < n_blocks; ++i) {
        x = attn_encoder::build_layer(ctx, x, layer_view(w.enc_blocks[static_cast<size_t>(i)]), params);
        std::snprintf(name, sizeof(name), "enc.block.%lld.out", static_cast<long long>(i));
        g.blocks.push_back(dump_named(x, name));
    }
    if (!g.blocks.empty()) {
        g.first_block = g.blocks.front();
        g.last_block = g.blocks.back();
    }
    g.final_norm = conformer::layer_norm(ctx, x, w.enc_final_norm_w, w.enc_final_norm_b);
    ggml_set_name(g.final_norm, "enc.final");
    // The output flag keeps the allocator from handing this memory to a later node; it is still
    // read by the copy the caller appends and by the dump after the run.
    ggml_set_output(g.final_norm);
    g.output = g.final_norm;
    g.graph = ggml_new_graph_custom(ctx, k_encoder_nodes, false);
    ggml_build_forward_expand(g.graph, g.output);
    return g;
}

// Null pointers and a T_enc below 1 are logged and give an empty DecoderGraph.
attn_decoder::DecoderGraph build_cross_kv_graph(ggml_context* ctx, const WhisperModel& model,
                                                const WhisperKvCache& cache, ggml_tensor* encoder_out, int T_enc) {
    if (ctx == nullptr || encoder_out == nullptr || T_enc <= 0) {
        log_msg(TRANSCRIBE_LOG_ERROR, "whisper cross_kv: invalid arg (ctx=%p, encoder_out=%p, T_enc=%d)",
                static_cast<void*>(ctx), static_cast<void*>(encoder_out), T_enc);
        return {};
    }
    return attn_decoder::build_cross_kv_graph(ctx, model.dec_view, decoder_params(model.hparams, 1, true), cache, T_enc,
                                              encoder_out);
}

// Takes no cache, unlike the two builders after it: the seq_len tokens go through in one pass.
attn_decoder::DecoderGraph build_decoder_prefill_graph(ggml_context* ctx, const WhisperModel& model, int seq_len,
                                                       int T_enc, bool flash) {
    return attn_decoder::build_decoder_prefill_graph(ctx, model.dec_view, decoder_params(model.hparams, 1, true),
                                                     model.hparams.dec_d_model, seq_len, T_enc, flash);
}

// raw_logits is the inverse of the shared log_softmax switch: true leaves the scores unnormalized,
// as build_step_graph does.
attn_decoder::DecoderGraph build_decoder_graph_kv(ggml_context* ctx, const WhisperModel& model,
                                                  const WhisperKvCache& cache, int n_tokens, int n_past, int T_enc,
                                                  int kv_pad, bool flash, bool raw_logits) {
    return attn_decoder::build_decoder_graph_kv(ctx, model.dec_view, decoder_params(model.hparams, kv_pad, !raw_logits),
                                                cache, n_tokens, n_past, T_enc, false, flash);
}

attn_decoder::StepGraph build_step_graph(ggml_context* ctx, const WhisperModel& model, const WhisperKvCache& cache,
                                         int max_n_kv, int T_enc, bool flash) {
    return attn_decoder::build_step_graph(ctx, model.dec_view, decoder_params(model.hparams, 1, false), cache,
                                          max_n_kv, T_enc, flash);
}

// Encodes one window into session.enc_out; t_enc_out and session.last_t_enc are set on success
// alone. mel must hold n_frames rows of num_mel_bins floats, because the upload copies the full
// size of mel_in from it: 80 bands by 3000 frames are 960000 bytes.
transcribe_status run_whisper_encoder_on_window(WhisperSession& session, const WhisperModel& model, const float* mel,
                                                int n_mels, int n_frames, bool first_window, int& t_enc_out) {
    if (!ensure_compute_ctx(session, k_ctx_encoder)) {
        log_msg(TRANSCRIBE_LOG_ERROR, "whisper run: ensure_compute_ctx (encoder) failed");
        return TRANSCRIBE_ERR_GGUF_LOAD;
    }
    // t0 and t1 take turns as interval marks: build is t1 - t0, allocation with upload is t0 - t1,
    // and compute runs from the new t0.
    int64_t t0 = steady_now_us();
    EncoderGraph g =
        build_encoder_graph(session.compute_ctx, model.weights, model.hparams, n_frames, session.flash_encoder);
    if (g.graph == nullptr) return TRANSCRIBE_ERR_GGUF_LOAD;
    if (mel == nullptr || n_mels != model.hparams.num_mel_bins) {
        log_msg(TRANSCRIBE_LOG_ERROR, "whisper run: encoder input has %d mel bands, the model %d", n_mels,
                model.hparams.num_mel_bins);
        return TRANSCRIBE_ERR_GGUF_LOAD;
    }
    const int32_t d = static_cast<int32_t>(g.output->ne[0]);
    const int32_t T_enc = static_cast<int32_t>(g.output->ne[1]);
    // The result buffer is kept while the window size repeats; another width or length allocates
    // it anew, which invalidates older pointers to enc_out.tensor.
    if (session.enc_out.tensor == nullptr || session.enc_out.d_model != d || session.enc_out.n_frames != T_enc) {
        if (!enc_out_init(session.enc_out, model.plan.primary, d, T_enc)) {
            log_msg(TRANSCRIBE_LOG_ERROR, "whisper run: enc_out_init failed");
            return TRANSCRIBE_ERR_GGUF_LOAD;
        }
    }
    // The copy is part of the graph, so the result leaves scheduler memory within the same run;
    // g.output's own memory may be reused after the next reset.
    ggml_tensor* dst = ggml_view_2d(session.compute_ctx, session.enc_out.tensor, d, T_enc,
                                    session.enc_out.tensor->nb[1], 0);
    ggml_build_forward_expand(g.graph, ggml_cpy(session.compute_ctx, g.output, dst));
    if (session.sched == nullptr) {
        // Created on first use and kept for later windows. ggml copies the backend list, so the
        // local vector may go out of scope.
        std::vector<ggml_backend_t> backends = session.cpu.backends(model.plan.backends);
        session.sched = ggml_backend_sched_new(backends.data(), nullptr, static_cast<int>(backends.size()),
                                               k_sched_nodes, false, true);
        if (session.sched == nullptr) {
            log_msg(TRANSCRIBE_LOG_ERROR, "whisper run: ggml_backend_sched_new failed");
            return TRANSCRIBE_ERR_GGUF_LOAD;
        }
    }
    session.cpu.configure(session.sched, session.n_threads);
    int64_t t1 = steady_now_us();
    session.perf[PERF_ENC_BUILD].add(t1 - t0);

    // The reset drops the previous graph's placement. Allocation then gives mel_in its memory,
    // which is why the upload comes after it and not before.
    ggml_backend_sched_reset(session.sched);
    if (!ggml_backend_sched_alloc_graph(session.sched, g.graph)) {
        log_msg(TRANSCRIBE_LOG_ERROR, "whisper run: ggml_backend_sched_alloc_graph failed (encoder)");
        return TRANSCRIBE_ERR_GGUF_LOAD;
    }
    ggml_backend_tensor_set(g.mel_in, mel, 0, ggml_nbytes(g.mel_in));
    t0 = steady_now_us();
    session.perf[PERF_ENC_ALLOC].add(t0 - t1);
    const ggml_status status = ggml_backend_sched_graph_compute(session.sched, g.graph);
    if (status != GGML_STATUS_SUCCESS) {
        log_msg(TRANSCRIBE_LOG_ERROR, "whisper run: encoder graph compute failed (%d)", static_cast<int>(status));
        return TRANSCRIBE_ERR_GGUF_LOAD;
    }
    session.perf[PERF_ENC_COMPUTE].add(steady_now_us() - t0);

    if (first_window && debug::enabled()) {
        debug::dump_tensor("enc.mel.in", g.mel_in, "encoder.mel");
        debug::dump_tensor("enc.conv1.out", g.conv1_out, "encoder.conv1");
        debug::dump_tensor("enc.conv2.out", g.conv2_out, "encoder.conv2");
        debug::dump_tensor("enc.pos_emb", g.pos_emb, "encoder.pos_emb");
        debug::dump_tensor("enc.embed.out", g.embed_out, "encoder.embed");
        char name[GGML_MAX_NAME], stage[GGML_MAX_NAME];
        for (size_t i = 0; i < g.blocks.size(); ++i) {
            std::snprintf(name, sizeof(name), "enc.block.%zu.out", i);
            std::snprintf(stage, sizeof(stage), "encoder.block%zu.out", i);
            debug::dump_tensor(name, g.blocks[i], stage);
        }
        debug::dump_tensor("enc.final", g.final_norm, "encoder.final");
    }
    t_enc_out = T_enc;
    session.last_t_enc = T_enc;
    return TRANSCRIBE_OK;
}

}  // namespace transcribe::whisper
