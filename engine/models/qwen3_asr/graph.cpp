// The qwen3_asr graphs: encoder timing and chunk packing, the split-half
// sinusoid table, the convolution stem and encoder blocks, the prefill with
// the audio splice and the one-token step graph.
#include <cmath>
#include <cstdio>
#include <cstring>

#include "core/audio_llm.h"
#include "core/blocks/attn_encoder.h"
#include "core/blocks/conformer.h"
#include "core/debug.h"
#include "core/log.h"
#include "models/qwen3_asr/qwen3_asr.h"

namespace transcribe::qwen3_asr {

namespace {

constexpr int k_encoder_nodes = 8192;
constexpr int k_prefill_nodes = 16384;
constexpr int k_step_nodes = 8192;

// Output length of a stride-2 convolution of kernel 3 padded by one.
int32_t halve(int32_t n) { return (n + 1) / 2; }

ggml_tensor* named(ggml_tensor* t, const char* name) {
    ggml_set_name(t, name);
    return debug::mark_tensor_for_dump(t);
}

ggml_tensor* input(ggml_tensor* t, const char* name) {
    ggml_set_name(t, name);
    ggml_set_input(t);
    return t;
}

ggml_tensor* linear(ggml_context* ctx, ggml_tensor* x, ggml_tensor* w, ggml_tensor* b) {
    return ggml_add(ctx, ggml_mul_mat(ctx, w, x), b);
}

// One stem convolution over (time, band) of every chunk, bias, GELU.
ggml_tensor* conv_stage(ggml_context* ctx, ggml_tensor* x, ggml_tensor* w, ggml_tensor* b) {
    ggml_tensor* y = ggml_conv_2d(ctx, w, x, 2, 2, 1, 1, 1, 1);
    y = ggml_add(ctx, y, ggml_reshape_4d(ctx, b, 1, 1, b->ne[0], 1));
    return ggml_gelu_erf(ctx, y);
}

ggml_tensor* rms_norm(ggml_context* ctx, ggml_tensor* x, ggml_tensor* w, float eps) {
    return ggml_mul(ctx, ggml_rms_norm(ctx, x, eps), w);
}

// The convolution stem of every chunk item of mel [chunk_frames, mels, 1,
// items] and conv_out: [D, per_chunk, items] named "enc.subsample.out"; null
// after an error log when the stem's width is not per_chunk.
ggml_tensor* build_stem(ggml_context* ctx, const QwenAsrWeights& w, ggml_tensor* mel, int32_t per_chunk, int64_t items,
                        bool batched) {
    ggml_tensor* x = conv_stage(ctx, mel, w.conv0_w, w.conv0_b);
    x = conv_stage(ctx, x, w.conv1_w, w.conv1_b);
    x = conv_stage(ctx, x, w.conv2_w, w.conv2_b);  // [W, F3, C, items]
    if (x->ne[0] != per_chunk) {
        const long long got = x->ne[0], want = per_chunk;
        if (batched) {
            log_msg(TRANSCRIBE_LOG_ERROR, "qwen3_asr encoder(batched): post-conv W=%lld != per_chunk_aftercnn=%lld",
                    got, want);
        } else {
            log_msg(TRANSCRIBE_LOG_ERROR, "qwen3_asr encoder: post-conv W=%lld does not match per_chunk_aftercnn=%lld",
                    got, want);
        }
        return nullptr;
    }
    const int64_t W = x->ne[0], F3 = x->ne[1], C = x->ne[2];
    x = ggml_cont(ctx, ggml_permute(ctx, x, 2, 0, 1, 3));  // [F3, C, W, items]
    x = ggml_reshape_3d(ctx, x, C * F3, W, items);
    return named(ggml_mul_mat(ctx, w.conv_out_w, x), "enc.subsample.out");  // [D, W, items]
}

// ln_post, proj1, GELU, proj2 of x [D, ...]; the ln_post output through *ln_post.
ggml_tensor* build_projection(ggml_context* ctx, const QwenAsrWeights& w, ggml_tensor* x, ggml_tensor** ln_post) {
    x = ggml_add(ctx, ggml_mul(ctx, ggml_norm(ctx, x, 1e-5f), w.ln_post_w), w.ln_post_b);
    *ln_post = named(x, "enc.ln_post.out");
    x = ggml_gelu_erf(ctx, linear(ctx, x, w.proj1_w, w.proj1_b));
    return named(linear(ctx, x, w.proj2_w, w.proj2_b), "enc.proj.out");
}

}  // namespace

EncoderTiming compute_encoder_timing(int32_t n_mel_frames, const QwenAsrHParams& h) {
    EncoderTiming t;
    t.n_mel_frames = n_mel_frames;
    t.chunk_frames = 2 * h.enc_n_window;
    if (n_mel_frames < 1 || h.enc_n_window < 1) return t;
    t.n_chunks = (n_mel_frames + t.chunk_frames - 1) / t.chunk_frames;
    t.last_chunk_frames = n_mel_frames - (t.n_chunks - 1) * t.chunk_frames;
    t.per_chunk_aftercnn = ((h.enc_n_window + 1) / 2 + 1) / 2;
    t.last_chunk_aftercnn = halve(halve(halve(t.last_chunk_frames)));
    t.padded_tokens = t.n_chunks * t.per_chunk_aftercnn;
    t.T_enc = t.last_chunk_aftercnn + (t.n_chunks - 1) * t.per_chunk_aftercnn;
    return t;
}

void pack_mel_chunks(const float* mel, int32_t n_mels, int32_t n_frames, const EncoderTiming& t,
                     std::vector<float>& out) {
    const size_t chunk = size_t(t.chunk_frames) * size_t(n_mels);
    out.assign(chunk * size_t(t.n_chunks), 0.0f);
    if (mel == nullptr) return;
    for (int32_t i = 0; i < t.n_chunks; ++i) {
        const int32_t first = i * t.chunk_frames;
        const int32_t frames = i + 1 == t.n_chunks ? t.last_chunk_frames : t.chunk_frames;
        for (int32_t r = 0; r < n_mels; ++r) {
            const float* src = mel + size_t(r) * size_t(n_frames) + size_t(first);
            float* dst = out.data() + size_t(i) * chunk + size_t(r) * size_t(t.chunk_frames);
            std::memcpy(dst, src, size_t(frames) * sizeof(float));
        }
    }
}

std::vector<float> build_sinusoid_pe(int32_t channels, int32_t length, float max_timescale) {
    std::vector<float> pe(size_t(std::max(channels, 0)) * size_t(std::max(length, 0)), 0.0f);
    if (channels <= 0 || channels % 2 != 0 || length <= 0) return pe;
    const int32_t half = channels / 2;
    // A two-channel table has one frequency, exp(0).
    const double increment = half > 1 ? std::log(double(max_timescale)) / double(half - 1) : 0.0;
    for (int32_t p = 0; p < length; ++p) {
        for (int32_t i = 0; i < half; ++i) {
            const double angle = double(p) * std::exp(-increment * double(i));
            pe[size_t(p) * size_t(channels) + size_t(i)] = static_cast<float>(std::sin(angle));
            pe[size_t(p) * size_t(channels) + size_t(half + i)] = static_cast<float>(std::cos(angle));
        }
    }
    return pe;
}

std::vector<float> build_cu_seqlens_mask(const EncoderTiming& t, const QwenAsrHParams&) {
    return std::vector<float>(size_t(std::max(t.T_enc, 0)) * size_t(std::max(t.T_enc, 0)), 0.0f);
}

ggml_tensor* build_enc_block(ggml_context* ctx, ggml_tensor* x, ggml_tensor* mask, const QwenAsrEncBlock& b,
                             int32_t, int32_t n_heads, bool use_flash) {
    attn_encoder::LayerParams params;
    params.n_heads = n_heads;
    params.flash = use_flash;
    params.activation = attn_encoder::Activation::gelu_erf;
    return attn_encoder::build_layer(ctx, x, b, params, mask);
}

EncoderGraph build_encoder_graph(ggml_context* ctx, const QwenAsrWeights& w, const QwenAsrHParams& h,
                                 const EncoderTiming& t, bool use_flash) {
    EncoderGraph g;
    if (ctx == nullptr || t.n_chunks < 1) {
        log_msg(TRANSCRIBE_LOG_ERROR, "qwen3_asr encoder: invalid arg (ctx=%p, n_chunks=%d)", static_cast<void*>(ctx),
                t.n_chunks);
        return g;
    }
    const int64_t D = h.enc_d_model;
    g.mel_in = input(ggml_new_tensor_4d(ctx, GGML_TYPE_F32, t.chunk_frames, h.enc_num_mel_bins, 1, t.n_chunks),
                     "enc.mel_in");
    g.pos_emb = input(ggml_new_tensor_2d(ctx, GGML_TYPE_F32, D, t.per_chunk_aftercnn), "enc.pos_emb.in");
    g.attn_mask = input(ggml_new_tensor_2d(ctx, use_flash ? GGML_TYPE_F16 : GGML_TYPE_F32, t.T_enc, t.T_enc),
                        "enc.attn_mask.in");

    g.subsample = build_stem(ctx, w, g.mel_in, t.per_chunk_aftercnn, t.n_chunks, false);
    if (g.subsample == nullptr) return {};
    ggml_tensor* x = ggml_cont(ctx, ggml_add(ctx, g.subsample, g.pos_emb));
    x = ggml_reshape_2d(ctx, x, D, int64_t(t.padded_tokens));
    if (t.T_enc < t.padded_tokens) x = ggml_cont(ctx, ggml_view_2d(ctx, x, D, t.T_enc, x->nb[1], 0));
    g.pos_add = named(x, "enc.pos_add.out");

    const int n_blocks = static_cast<int>(w.enc_blocks.size());
    char name[GGML_MAX_NAME];
    for (int i = 0; i < n_blocks; ++i) {
        x = build_enc_block(ctx, x, g.attn_mask, w.enc_blocks[size_t(i)], h.enc_d_model, h.enc_n_heads, use_flash);
        if (i == 0) {
            g.first_block = named(x, "enc.block.0.out");
        } else if (i == n_blocks - 1) {
            std::snprintf(name, sizeof(name), "enc.block.%d.out", i);
            g.last_block = named(x, name);
        }
    }
    g.output = build_projection(ctx, w, x, &g.ln_post);
    ggml_set_output(g.output);

    g.graph = ggml_new_graph_custom(ctx, k_encoder_nodes, false);
    if (g.graph == nullptr) {
        log_msg(TRANSCRIBE_LOG_ERROR, "qwen3_asr encoder: ggml_new_graph_custom failed");
        return {};
    }
    ggml_build_forward_expand(g.graph, g.output);
    for (ggml_tensor* kept : {g.subsample, g.pos_add, g.first_block, g.last_block, g.ln_post}) {
        if (kept != nullptr) ggml_build_forward_expand(g.graph, kept);
    }
    return g;
}

PrefillGraph build_prefill_graph(ggml_context* ctx, const QwenAsrWeights& w, const QwenAsrHParams& h,
                                 const causal_lm::KvCache& cache, int T_prompt, int T_enc, int prefix_len,
                                 int suffix_len, bool use_flash, bool last_only, int kv_seq, int kv_n_seq) {
    PrefillGraph g;
    if (ctx == nullptr || T_prompt < 1 || T_enc < 1) {
        log_msg(TRANSCRIBE_LOG_ERROR, "qwen3_asr decoder: invalid arg (T_prompt=%d, T_enc=%d)", T_prompt, T_enc);
        return g;
    }
    if (prefix_len < 0 || suffix_len < 0 || int64_t(prefix_len) + T_enc + suffix_len != T_prompt) {
        log_msg(TRANSCRIBE_LOG_ERROR, "qwen3_asr decoder: prefix_len(%d) + T_enc(%d) + suffix_len(%d) != T_prompt(%d)",
                prefix_len, T_enc, suffix_len, T_prompt);
        return g;
    }
    if (cache.k == nullptr || cache.v == nullptr) {
        log_msg(TRANSCRIBE_LOG_ERROR, "qwen3_asr decoder: kv_cache not initialized");
        return g;
    }
    if (cache.n_ctx < T_prompt) {
        log_msg(TRANSCRIBE_LOG_ERROR, "qwen3_asr decoder: T_prompt=%d exceeds kv_cache.n_ctx=%d", T_prompt,
                cache.n_ctx);
        return g;
    }
    ggml_cgraph* graph = ggml_new_graph_custom(ctx, k_prefill_nodes, false);
    if (graph == nullptr) {
        log_msg(TRANSCRIBE_LOG_ERROR, "qwen3_asr decoder: ggml_new_graph_custom failed");
        return g;
    }
    const int64_t H = h.dec_hidden;
    g.input_ids = input(ggml_new_tensor_1d(ctx, GGML_TYPE_I32, T_prompt), "dec.input_ids");
    g.enc_out = input(ggml_new_tensor_2d(ctx, GGML_TYPE_F32, h.enc_output_dim, T_enc), "dec.enc_out");
    g.positions = input(ggml_new_tensor_1d(ctx, GGML_TYPE_I32, T_prompt), "dec.positions");
    g.attn_mask = input(ggml_new_tensor_2d(ctx, GGML_TYPE_F16, T_prompt, T_prompt), "dec.attn_mask");

    g.token_emb = named(ggml_get_rows(ctx, w.token_embd, g.input_ids), "dec.token_emb");
    ggml_tensor* x = audio_llm::splice_audio(ctx, g.token_emb, g.enc_out, prefix_len, suffix_len);
    if (x == nullptr) {
        log_msg(TRANSCRIBE_LOG_ERROR, "qwen3_asr decoder: audio width %lld does not fit the decoder width %lld",
                static_cast<long long>(h.enc_output_dim), static_cast<long long>(H));
        return {};
    }
    g.audio_injected = named(x, "dec.audio_injected");

    const causal_lm::BlockParams params = dec_block_params(h);
    const int n_layers = static_cast<int>(w.dec_blocks.size());
    char name[GGML_MAX_NAME];
    for (int i = 0; i < n_layers; ++i) {
        causal_lm::BlockOpts opts;
        opts.flash = use_flash ? 1 : 0;
        opts.last_only = last_only && i == n_layers - 1 ? 1 : 0;
        opts.kv_seq = kv_seq;
        opts.kv_n_seq = kv_n_seq;
        x = causal_lm::block_prefill(ctx, graph, x, dec_block_view(w.dec_blocks[size_t(i)]), params, cache, i,
                                     T_prompt, g.attn_mask, g.positions, opts);
        if (x == nullptr) return {};
        if (i == 0) {
            g.first_block = named(x, "dec.block.0.out");
        } else if (i == n_layers - 1) {
            std::snprintf(name, sizeof(name), "dec.block.%d.out", i);
            g.last_block = named(x, name);
        }
    }
    if (g.last_block == nullptr) g.last_block = g.first_block;
    x = rms_norm(ctx, x, w.output_norm, h.dec_rms_norm_eps);
    g.out_before_head = named(x, "dec.out_before_head");
    if (x->ne[1] > 1) x = ggml_view_2d(ctx, x, H, 1, x->nb[1], size_t(x->ne[1] - 1) * x->nb[1]);
    g.logits = ggml_reshape_1d(ctx, ggml_mul_mat(ctx, w.token_embd, x), h.dec_vocab_size);
    g.logits = named(g.logits, "dec.logits_raw");
    ggml_set_output(g.logits);
    ggml_build_forward_expand(graph, g.logits);
    for (ggml_tensor* kept : {g.token_emb, g.audio_injected, g.first_block, g.last_block, g.out_before_head}) {
        if (kept != nullptr) ggml_build_forward_expand(graph, kept);
    }
    g.graph = graph;
    return g;
}

StepGraph build_step_graph(ggml_context* ctx, const QwenAsrWeights& w, const QwenAsrHParams& h,
                           const causal_lm::KvCache& cache, int n_kv, bool use_flash) {
    StepGraph g;
    if (ctx == nullptr || n_kv < 1) {
        log_msg(TRANSCRIBE_LOG_ERROR, "qwen3_asr step: invalid arg (max_n_kv=%d)", n_kv);
        return g;
    }
    if (cache.k == nullptr || cache.v == nullptr) {
        log_msg(TRANSCRIBE_LOG_ERROR, "qwen3_asr step: kv_cache not initialized");
        return g;
    }
    if (n_kv > cache.n_ctx) {
        log_msg(TRANSCRIBE_LOG_ERROR, "qwen3_asr step: max_n_kv=%d exceeds kv_cache.n_ctx=%d", n_kv, cache.n_ctx);
        return g;
    }
    ggml_cgraph* graph = ggml_new_graph_custom(ctx, k_step_nodes, false);
    if (graph == nullptr) {
        log_msg(TRANSCRIBE_LOG_ERROR, "qwen3_asr step: ggml_new_graph_custom failed");
        return g;
    }
    audio_llm::StepIO& io = g.io;
    io.token = input(ggml_new_tensor_1d(ctx, GGML_TYPE_I32, 1), "step.input_id");
    io.position = input(ggml_new_tensor_1d(ctx, GGML_TYPE_I32, 1), "step.position");
    io.kv_idx = input(ggml_new_tensor_1d(ctx, GGML_TYPE_I64, 1), "step.kv_idx");
    io.mask = input(ggml_new_tensor_2d(ctx, GGML_TYPE_F16, n_kv, 1), "step.mask");

    ggml_tensor* x = ggml_get_rows(ctx, w.token_embd, io.token);
    const causal_lm::BlockParams params = dec_block_params(h);
    for (size_t i = 0; i < w.dec_blocks.size(); ++i) {
        x = causal_lm::block_step(ctx, graph, x, dec_block_view(w.dec_blocks[i]), params, cache, static_cast<int>(i),
                                  n_kv, io.mask, io.position, io.kv_idx, use_flash);
        if (x == nullptr) return {};
    }
    x = rms_norm(ctx, x, w.output_norm, h.dec_rms_norm_eps);
    g.logits = ggml_reshape_1d(ctx, ggml_mul_mat(ctx, w.token_embd, x), h.dec_vocab_size);
    ggml_set_name(g.logits, "step.logits");
    ggml_set_output(g.logits);
    io.argmax = ggml_argmax(ctx, g.logits);
    ggml_set_name(io.argmax, "step.argmax");
    ggml_set_output(io.argmax);
    ggml_build_forward_expand(graph, io.argmax);
    ggml_build_forward_expand(graph, g.logits);
    io.graph = graph;
    return g;
}

}  // namespace transcribe::qwen3_asr

// ---- batched graphs ----

namespace transcribe::qwen3_asr {

EncoderGraph build_encoder_graph_batched(ggml_context* ctx, const QwenAsrWeights& w, const QwenAsrHParams& h,
                                         int n_chunks_max, int n_batch, bool use_flash) {
    EncoderGraph g;
    if (ctx == nullptr || n_chunks_max < 1 || n_batch < 1) {
        log_msg(TRANSCRIBE_LOG_ERROR, "qwen3_asr encoder(batched): invalid arg (n_chunks_max=%d, n_batch=%d)",
                n_chunks_max, n_batch);
        return g;
    }
    const EncoderTiming t = compute_encoder_timing(2 * h.enc_n_window, h);  // one full chunk
    const int64_t D = h.enc_d_model;
    const int64_t L = int64_t(n_chunks_max) * t.per_chunk_aftercnn;
    const int64_t items = int64_t(n_chunks_max) * n_batch;
    g.mel_in = input(ggml_new_tensor_4d(ctx, GGML_TYPE_F32, t.chunk_frames, h.enc_num_mel_bins, 1, items),
                     "enc.mel_in");
    g.pos_emb = input(ggml_new_tensor_2d(ctx, GGML_TYPE_F32, D, t.per_chunk_aftercnn), "enc.pos_emb.in");
    g.attn_mask = input(ggml_new_tensor_4d(ctx, use_flash ? GGML_TYPE_F16 : GGML_TYPE_F32, L, L, 1, n_batch),
                        "enc.attn_mask.in");

    g.subsample = build_stem(ctx, w, g.mel_in, t.per_chunk_aftercnn, items, true);
    if (g.subsample == nullptr) return {};
    // Utterance u's chunks are items u × n_chunks_max ...: [D, W, chunks, n] -> [D, L, n].
    ggml_tensor* x = ggml_cont(ctx, ggml_add(ctx, g.subsample, g.pos_emb));
    g.pos_add = named(ggml_reshape_3d(ctx, x, D, L, n_batch), "enc.pos_add.out");
    x = g.pos_add;
    for (size_t i = 0; i < w.enc_blocks.size(); ++i) {
        x = build_enc_block(ctx, x, g.attn_mask, w.enc_blocks[i], h.enc_d_model, h.enc_n_heads, use_flash);
        if (i == 0) g.first_block = x;
    }
    g.output = build_projection(ctx, w, x, &g.ln_post);  // [O, L, n]
    ggml_set_output(g.output);

    g.graph = ggml_new_graph_custom(ctx, k_encoder_nodes, false);
    if (g.graph == nullptr) {
        log_msg(TRANSCRIBE_LOG_ERROR, "qwen3_asr encoder(batched): ggml_new_graph_custom failed");
        return {};
    }
    ggml_build_forward_expand(g.graph, g.output);
    return g;
}

namespace {

// The decoder as the batched builders take it; the head is tied.
audio_llm::DecoderView decoder_view(const QwenAsrWeights& w, const QwenAsrHParams& h) {
    audio_llm::DecoderView d;
    d.token_embd = w.token_embd;
    d.head = w.token_embd;
    d.output_norm = w.output_norm;
    for (const QwenAsrDecBlock& b : w.dec_blocks) d.layers.push_back(dec_block_view(b));
    d.params = dec_block_params(h);
    d.vocab = h.dec_vocab_size;
    return d;
}

}  // namespace

audio_llm::BatchedPrefillIO build_prefill_graph_batched(ggml_context* ctx, const QwenAsrWeights& w,
                                                        const QwenAsrHParams& h, const causal_lm::KvCache& cache,
                                                        int T_prompt_max, int T_enc_max, int n_batch, bool use_flash) {
    if (!use_flash) {
        log_msg(TRANSCRIBE_LOG_ERROR, "qwen3_asr prefill(batched): requires use_flash");
        return {};
    }
    if (ctx == nullptr || T_prompt_max < 1 || T_enc_max < 1 || n_batch < 1) {
        log_msg(TRANSCRIBE_LOG_ERROR,
                "qwen3_asr prefill(batched): invalid arg (T_prompt_max=%d, T_enc_max=%d, n_batch=%d)", T_prompt_max,
                T_enc_max, n_batch);
        return {};
    }
    if (cache.k == nullptr || cache.v == nullptr || cache.n_seq != n_batch) {
        log_msg(TRANSCRIBE_LOG_ERROR, "qwen3_asr prefill(batched): kv_cache mismatch");
        return {};
    }
    if (T_prompt_max > cache.n_ctx) {
        log_msg(TRANSCRIBE_LOG_ERROR, "qwen3_asr prefill(batched): T_prompt_max=%d > n_ctx=%d", T_prompt_max,
                cache.n_ctx);
        return {};
    }
    const audio_llm::DecoderView d = decoder_view(w, h);
    return audio_llm::build_batched_prefill(ctx, audio_llm::decoder_head(d), static_cast<int>(d.layers.size()),
                                            audio_llm::causal_lm_layers(d, cache), T_prompt_max, n_batch, {},
                                            "qwen3_asr", k_prefill_nodes);
}

audio_llm::BatchedStepGraph build_step_graph_batched(ggml_context* ctx, const QwenAsrWeights& w,
                                                     const QwenAsrHParams& h, const causal_lm::KvCache& cache,
                                                     int n_kv, int n_batch, bool use_flash) {
    if (!use_flash) {
        log_msg(TRANSCRIBE_LOG_ERROR, "qwen3_asr step(batched): requires use_flash");
        return {};
    }
    if (ctx == nullptr || n_kv < 1 || n_batch < 1) {
        log_msg(TRANSCRIBE_LOG_ERROR, "qwen3_asr step(batched): invalid arg (max_n_kv=%d, n_batch=%d)", n_kv, n_batch);
        return {};
    }
    if (cache.k == nullptr || cache.v == nullptr) {
        log_msg(TRANSCRIBE_LOG_ERROR, "qwen3_asr step(batched): kv_cache not initialized");
        return {};
    }
    if (cache.n_seq != n_batch) {
        log_msg(TRANSCRIBE_LOG_ERROR, "qwen3_asr step(batched): kv_cache.n_batch=%d != %d", cache.n_seq, n_batch);
        return {};
    }
    if (n_kv > cache.n_ctx) {
        log_msg(TRANSCRIBE_LOG_ERROR, "qwen3_asr step(batched): max_n_kv=%d exceeds n_ctx=%d", n_kv, cache.n_ctx);
        return {};
    }
    const audio_llm::DecoderView d = decoder_view(w, h);
    return audio_llm::build_batched_step(ctx, audio_llm::decoder_head(d), static_cast<int>(d.layers.size()),
                                         audio_llm::causal_lm_layers(d, cache), n_kv, n_batch, {}, "qwen3_asr",
                                         k_step_nodes);
}

}  // namespace transcribe::qwen3_asr
