// The canary_qwen graphs: the encoder (pre-encode, conformer blocks with the
// fused batch norm, the perception projection) with its host position
// table, the prefill with the audio frames spliced into the prompt, and the
// one-token step with the argmax on the device.
#include <cstdio>
#include <vector>

#include "core/audio_llm.h"
#include "core/audio_llm_batch.h"
#include "core/audio_llm_graphs.h"
#include "core/debug.h"
#include "core/log.h"
#include "models/canary_qwen/canary_qwen.h"

namespace transcribe::canary_qwen {

namespace {

constexpr int k_encoder_nodes = 16384;
constexpr int k_prefill_nodes = 16384;
constexpr int k_step_nodes = 8192;

ggml_tensor* input(ggml_tensor* t, const char* name) {
    ggml_set_name(t, name);
    ggml_set_input(t);
    return t;
}

ggml_tensor* tap(ggml_tensor* t, const char* name) {
    ggml_set_name(t, name);
    return debug::mark_tensor_for_dump(t);
}

ggml_tensor* rms_norm(ggml_context* ctx, ggml_tensor* x, ggml_tensor* w, float eps) {
    return ggml_mul(ctx, ggml_rms_norm(ctx, x, eps), w);
}

}  // namespace

void build_relpos_emb_host(std::vector<float>& table, std::vector<float>& freq, int32_t d, int32_t T_enc) {
    conformer::fill_rel_pos_table(T_enc, d, table, freq);
}

EncoderGraph build_encoder_graph(ggml_context* ctx, const CanaryQwenWeights& w, const CanaryQwenHParams& h,
                                 int32_t n_mel_frames, int32_t kv_type, bool use_flash, const char* backend_name) {
    EncoderGraph r;
    conformer::ConvPolicy policy;
    policy.direct_pw = conformer::detect_direct_pw(backend_name) ? 1 : 0;
    policy.direct_dw =
        conformer::resolve_conv_direct("TRANSCRIBE_CONV_DIRECT_DW", "TRANSCRIBE_CONV_NO_DIRECT_DW", true) ? 1 : 0;
    if (ctx == nullptr || n_mel_frames < 1) {
        log_msg(TRANSCRIBE_LOG_ERROR, "canary_qwen encoder: invalid arg (ctx=%p, n_mel_frames=%d)",
                static_cast<void*>(ctx), n_mel_frames);
        return r;
    }
    if (h.enc_subsampling_factor != 8 || h.num_mels != 128) {
        log_msg(TRANSCRIBE_LOG_ERROR, "canary_qwen encoder: unsupported geometry subsampling_factor=%d num_mels=%d",
                h.enc_subsampling_factor, h.num_mels);
        return r;
    }
    r.mel_in = input(ggml_new_tensor_2d(ctx, GGML_TYPE_F32, n_mel_frames, h.num_mels), "mel.in");
    ggml_tensor* mel4 = ggml_reshape_4d(ctx, r.mel_in, n_mel_frames, h.num_mels, 1, 1);
    ggml_tensor* x = conformer::build_pre_encode(ctx, w.pre_encode, mel4, policy, "enc.pre_encode", "canary_qwen");
    if (x == nullptr) return r;
    r.pre_encode_out = tap(x, "enc.pre_encode.out");
    const int64_t T = x->ne[1];

    const size_t n_blocks = w.enc_blocks.size();
    if (n_blocks > 0) {
        r.pos_emb = input(ggml_new_tensor_2d(ctx, GGML_TYPE_F32, h.enc_d_model, 2 * T - 1), "pos_emb.in");
        conformer::BlockParams params;
        params.d_model = h.enc_d_model;
        params.n_head = h.enc_n_heads;
        params.conv_kernel = h.enc_conv_kernel;
        params.flash_kv_type = kv_type;
        params.use_flash = use_flash ? 1 : 0;
        params.direct_pw = policy.direct_pw;
        params.direct_dw = policy.direct_dw;
        const size_t mid = n_blocks / 2, last = n_blocks - 1;
        char name[GGML_MAX_NAME];
        for (size_t i = 0; i < n_blocks; ++i) {
            x = conformer::build_conformer_block(ctx, x, r.pos_emb, w.enc_blocks[i].view(), params);
            if (x == nullptr) return r;
            if (i == 0) r.block0_out = tap(x, "enc.block.0.out");
            if (i >= 1 && (i == mid || i == last)) {
                std::snprintf(name, sizeof(name), "enc.block.%zu.out", i);
                if (i == mid) r.mid_block_out = tap(x, name);
                if (i == last) r.last_block_out = tap(x, name);
            }
        }
    }
    r.enc_final = tap(ggml_cont(ctx, ggml_transpose(ctx, x)), "enc.final");
    ggml_tensor* proj = ggml_mul_mat(ctx, w.proj_w, x);
    if (w.proj_b != nullptr) proj = ggml_add(ctx, proj, w.proj_b);
    r.output = tap(proj, "perception.proj.out");
    ggml_set_output(r.output);
    r.graph = ggml_new_graph_custom(ctx, k_encoder_nodes, false);
    if (r.graph == nullptr) {
        log_msg(TRANSCRIBE_LOG_ERROR, "canary_qwen encoder: ggml_new_graph_custom failed");
        return r;
    }
    ggml_build_forward_expand(r.graph, r.output);
    ggml_build_forward_expand(r.graph, r.enc_final);
    return r;
}

PrefillGraph build_prefill_graph(ggml_context* ctx, const CanaryQwenWeights& w, const CanaryQwenHParams& h,
                                 const causal_lm::KvCache& cache, int32_t T_prompt, int32_t T_audio,
                                 int32_t prefix_len, int32_t suffix_len, bool use_flash, bool last_only) {
    PrefillGraph g;
    if (ctx == nullptr || T_prompt < 1 || T_audio < 0) {
        log_msg(TRANSCRIBE_LOG_ERROR, "canary_qwen decoder: invalid arg (T_prompt=%d, T_audio=%d)", T_prompt, T_audio);
        return g;
    }
    if (prefix_len < 0 || suffix_len < 0 || int64_t(prefix_len) + T_audio + suffix_len != T_prompt) {
        log_msg(TRANSCRIBE_LOG_ERROR,
                "canary_qwen decoder: prefix_len(%d) + T_audio(%d) + suffix_len(%d) != T_prompt(%d)", prefix_len,
                T_audio, suffix_len, T_prompt);
        return g;
    }
    if (cache.k == nullptr || cache.v == nullptr) {
        log_msg(TRANSCRIBE_LOG_ERROR, "canary_qwen decoder: kv_cache not initialized");
        return g;
    }
    if (cache.n_ctx < T_prompt) {
        log_msg(TRANSCRIBE_LOG_ERROR, "canary_qwen decoder: T_prompt=%d exceeds kv_cache.n_ctx=%d", T_prompt,
                cache.n_ctx);
        return g;
    }
    const int64_t H = h.dec_hidden;
    g.input_ids = input(ggml_new_tensor_1d(ctx, GGML_TYPE_I32, T_prompt), "dec.input_ids");
    if (T_audio >= 1) g.audio_in = input(ggml_new_tensor_2d(ctx, GGML_TYPE_F32, H, T_audio), "dec.audio_in");
    g.positions = input(ggml_new_tensor_1d(ctx, GGML_TYPE_I32, T_prompt), "dec.positions");
    g.attn_mask = input(ggml_new_tensor_2d(ctx, GGML_TYPE_F16, T_prompt, T_prompt), "dec.attn_mask");
    ggml_cgraph* graph = ggml_new_graph_custom(ctx, k_prefill_nodes, false);
    if (graph == nullptr) {
        log_msg(TRANSCRIBE_LOG_ERROR, "canary_qwen decoder: ggml_new_graph_custom failed");
        return {};
    }

    ggml_tensor* x = ggml_get_rows(ctx, w.token_embd, g.input_ids);
    if (T_audio >= 1) {
        x = audio_llm::splice_audio(ctx, x, g.audio_in, prefix_len, suffix_len);
        if (x == nullptr) return {};
    }
    g.audio_injected = tap(x, "dec.audio_injected");

    const causal_lm::BlockParams params = dec_block_params(h);
    const int n_layers = static_cast<int>(w.dec_blocks.size());
    char name[GGML_MAX_NAME];
    for (int i = 0; i < n_layers; ++i) {
        causal_lm::BlockOpts opts;
        opts.flash = use_flash ? 1 : 0;
        opts.last_only = last_only && i == n_layers - 1 ? 1 : 0;
        x = causal_lm::block_prefill(ctx, graph, x, dec_block_view(w.dec_blocks[size_t(i)]), params, cache, i,
                                     T_prompt, g.attn_mask, g.positions, opts);
        if (x == nullptr) return {};
        if (i == 0) {
            g.block0_out = tap(x, "dec.block.0.out");
        } else if (i == n_layers / 2) {
            std::snprintf(name, sizeof(name), "dec.block.%d.out", i);
            g.mid_block_out = tap(x, name);
        } else if (i == n_layers - 1) {
            std::snprintf(name, sizeof(name), "dec.block.%d.out", i);
            g.last_block_out = tap(x, name);
        }
    }
    x = rms_norm(ctx, x, w.output_norm, h.dec_rms_norm_eps);
    g.out_before_head = tap(x, "dec.out_before_head");
    if (x->ne[1] > 1) x = ggml_cont(ctx, ggml_view_2d(ctx, x, H, 1, x->nb[1], size_t(x->ne[1] - 1) * x->nb[1]));
    g.logits = tap(ggml_reshape_1d(ctx, ggml_mul_mat(ctx, w.token_embd, x), h.dec_vocab_size), "dec.logits_raw.gen0");
    ggml_set_output(g.logits);
    ggml_build_forward_expand(graph, g.logits);
    for (ggml_tensor* kept : {g.audio_injected, g.block0_out, g.mid_block_out, g.last_block_out, g.out_before_head}) {
        if (kept != nullptr) ggml_build_forward_expand(graph, kept);
    }
    g.graph = graph;
    g.T_prompt = T_prompt;
    g.T_audio = T_audio;
    g.prefix_len = prefix_len;
    g.suffix_len = suffix_len;
    return g;
}

audio_llm::DecoderView decoder_view(const CanaryQwenWeights& w, const CanaryQwenHParams& h) {
    audio_llm::DecoderView d;
    d.token_embd = w.token_embd;
    d.head = w.token_embd;  // tied
    d.output_norm = w.output_norm;
    for (const DecBlockSlots& b : w.dec_blocks) d.layers.push_back(dec_block_view(b));
    d.params = dec_block_params(h);
    d.vocab = h.dec_vocab_size;
    return d;
}

StepGraph build_step_graph(ggml_context* ctx, const CanaryQwenWeights& w, const CanaryQwenHParams& h,
                           const causal_lm::KvCache& cache, int32_t max_n_kv, bool use_flash) {
    const audio_llm::StepGraph shared =
        audio_llm::build_step_graph(ctx, decoder_view(w, h), cache, max_n_kv, use_flash, "canary_qwen");
    StepGraph g;
    if (shared.io.graph == nullptr) return g;
    g.input_id = shared.io.token;
    g.position = shared.io.position;
    g.kv_idx = shared.io.kv_idx;
    g.mask = shared.io.mask;
    g.argmax = shared.io.argmax;
    g.logits = shared.logits;
    g.graph = shared.io.graph;
    g.max_n_kv = max_n_kv;
    return g;
}

audio_llm::BatchedPrefillIO build_prefill_graph_batched(ggml_context* ctx, const CanaryQwenWeights& w,
                                                        const CanaryQwenHParams& h, const causal_lm::KvCache& cache,
                                                        int32_t T, int32_t max_audio, int32_t B, bool use_flash) {
    if (!use_flash || ctx == nullptr || T < 1 || max_audio < 1 || B < 1 || cache.k == nullptr ||
        cache.v == nullptr || cache.n_seq != B || cache.n_ctx < T) {
        log_msg(TRANSCRIBE_LOG_ERROR, "canary_qwen prefill(batched): invalid arg");
        return {};
    }
    const audio_llm::DecoderView d = decoder_view(w, h);
    return audio_llm::build_batched_prefill(ctx, audio_llm::decoder_head(d), static_cast<int>(d.layers.size()),
                                            audio_llm::causal_lm_layers(d, cache), T, B, {}, "canary_qwen",
                                            k_prefill_nodes);
}

audio_llm::BatchedStepGraph build_step_graph_batched(ggml_context* ctx, const CanaryQwenWeights& w,
                                                     const CanaryQwenHParams& h, const causal_lm::KvCache& cache,
                                                     int32_t n_ctx, int32_t B, bool use_flash) {
    if (!use_flash || ctx == nullptr || n_ctx < 1 || B < 1 || cache.k == nullptr || cache.v == nullptr ||
        cache.n_seq != B || cache.n_ctx < n_ctx) {
        log_msg(TRANSCRIBE_LOG_ERROR, "canary_qwen step(batched): invalid arg");
        return {};
    }
    const audio_llm::DecoderView d = decoder_view(w, h);
    return audio_llm::build_batched_step(ctx, audio_llm::decoder_head(d), static_cast<int>(d.layers.size()),
                                         audio_llm::causal_lm_layers(d, cache), n_ctx, B, {}, "canary_qwen",
                                         k_step_nodes);
}

}  // namespace transcribe::canary_qwen
