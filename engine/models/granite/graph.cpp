/*
 * Builds the ggml graphs of the granite speech model and prepares the encoder's input from
 * samples. Data runs from stacked mel frames through the conformer layers to "enc.out", then
 * through a windowed cross-attention projector to one row per audio token, which the decoder
 * graphs take as "dec.audio_features". The builders only describe the computation: they create
 * named input tensors that the run fills before computing. A failed encoder or projector build
 * returns its struct with a null graph, though other members may already be set, so callers must
 * test the graph. The decoder builders only bind the family's numbers and weights to the shared
 * audio_llm ones.
 */
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <utility>
#include <vector>

#include "core/blocks/conformer.h"
#include "core/debug.h"
#include "core/log.h"
#include "models/granite/granite.h"

namespace transcribe::granite {

namespace {

// The name is the handle by which a run can find the tensor again, and the input flag makes ggml's
// allocator give it memory before any node runs, so it can be filled first.
ggml_tensor* input(ggml_tensor* t, const char* name) {
    ggml_set_name(t, name);
    ggml_set_input(t);
    return t;
}

// Renames the tensor in place, so tapping one tensor twice leaves it with the second name.
ggml_tensor* tap(ggml_tensor* t, const char* name) {
    ggml_set_name(t, name);
    debug::mark_tensor_for_dump(t);
    return t;
}

// w . x + b.
ggml_tensor* linear(ggml_context* ctx, ggml_tensor* w, ggml_tensor* b, ggml_tensor* x) {
    // ggml_mul_mat matches ne0 of w against ne0 of x, so w is [in, out]; b [out] is broadcast over
    // the remaining dimensions and must not be null.
    return ggml_add(ctx, ggml_mul_mat(ctx, w, x), b);
}

// LayerNorm over ne0 with the projector's epsilon, times w, plus b.
ggml_tensor* norm(ggml_context* ctx, ggml_tensor* x, ggml_tensor* w, ggml_tensor* b, float eps) {
    return ggml_add(ctx, ggml_mul(ctx, ggml_norm(ctx, x, eps), w), b);
}

// Convolution module of x [E, T] -> [E, T], batch norm folded into scale and shift.
ggml_tensor* conv_module(ggml_context* ctx, ggml_tensor* x, const GraniteEncBlock& b, const EncoderLayerShape& h) {
    // The two pointwise kernels have width 1, so they are applied as plain matrix products once
    // that leading dimension is reshaped away.
    const int64_t E = h.hidden, X = E * h.conv_expansion, T = x->ne[1];
    ggml_tensor* y = conformer::layer_norm(ctx, x, b.norm_conv_w, b.norm_conv_b);
    y = linear(ctx, ggml_reshape_2d(ctx, b.pw1_w, E, 2 * X), b.pw1_b, y);  // [2X, T]
    // Gated linear unit: the first X channels of each frame are the values, the next X go through
    // a sigmoid and scale them. The view offset is in bytes, hence X * nb[0].
    ggml_tensor* a = ggml_cont(ctx, ggml_view_2d(ctx, y, X, T, y->nb[1], 0));
    ggml_tensor* gate = ggml_cont(ctx, ggml_view_2d(ctx, y, X, T, y->nb[1], X * y->nb[0]));
    // The depthwise convolution runs along ne0, so time has to come first; ggml_cont makes the
    // transposed data contiguous, which the reshape below needs.
    ggml_tensor* t = ggml_cont(ctx, ggml_transpose(ctx, ggml_mul(ctx, a, ggml_sigmoid(ctx, gate))));  // [T, X]
    // For an odd kernel, (K - 1) / 2 frames of padding on each side keep the length: K = 15 pads 7
    // and 7, and T + 14 - 14 = T. The reshape back to [T, X] relies on this.
    t = conformer::conv_1d_dw_f32(ctx, b.dw_w, ggml_reshape_3d(ctx, t, T, X, 1), 1, (h.conv_kernel_size - 1) / 2, 1);
    // Reads only bn_scale and bn_shift, so fuse_encoder_batch_norm must have filled them before a
    // graph is built; bn_mean and bn_var are not used here.
    t = ggml_silu(ctx, conformer::fused_batch_norm(ctx, t, b.bn_scale, b.bn_shift));
    t = ggml_cont(ctx, ggml_transpose(ctx, ggml_reshape_2d(ctx, t, T, X)));  // [X, T]
    return linear(ctx, ggml_reshape_2d(ctx, b.pw2_w, X, E), b.pw2_b, t);
}

// x + (bypass . softmax(ctc . x)): the mid-layer CTC bypass.
ggml_tensor* ctc_bypass(ggml_context* ctx, ggml_tensor* x, const GraniteWeights& w) {
    // The softmax runs over ne0, the O classes of each frame, and the bypass matrix maps those
    // probabilities back to width E so that they can be added to x.
    ggml_tensor* p = ggml_soft_max(ctx, linear(ctx, w.ctc_proj_w, w.ctc_proj_b, x));
    return ggml_add(ctx, x, linear(ctx, w.ctc_bypass_w, w.ctc_bypass_b, p));
}

}  // namespace

ggml_tensor* qformer_attn(ggml_context* ctx, ggml_tensor* q, ggml_tensor* k, ggml_tensor* v, int n_heads,
                          int head_dim) {
    // Heads move to the batch side so that each one is multiplied separately. L is read from each
    // tensor, which lets queries be fewer than keys, as in the projector's cross-attention.
    auto heads_major = [&](ggml_tensor* t) {  // [h d, L, B] -> [d, L, h, B]
        t = ggml_reshape_4d(ctx, t, head_dim, n_heads, t->ne[1], t->ne[2]);
        return ggml_cont(ctx, ggml_permute(ctx, t, 0, 2, 1, 3));
    };
    return conformer::attend_heads(ctx, heads_major(q), heads_major(k), heads_major(v), nullptr, false);
}

// Rounds T up to whole blocks. With block = 200, T = 450 gives 3 blocks, last_len 50 and a zero
// pad of 150 frames; T = 400 gives 2 blocks, last_len 200 and no pad tensor. Both block and T must
// be at least 1, which build_encoder_graph checks first. One set of inputs serves all layers.
BlockInputs new_block_inputs(ggml_context* ctx, int64_t hidden, int block, int T) {
    BlockInputs in;
    in.block = block;
    in.T = T;
    in.n_blocks = (T + block - 1) / block;
    in.last_len = T - block * (in.n_blocks - 1);
    const int64_t T_pad = int64_t(in.n_blocks) * block;
    in.dists = input(ggml_new_tensor_1d(ctx, GGML_TYPE_I32, int64_t(block) * block), "enc.attention_dists");
    in.mask = input(ggml_new_tensor_3d(ctx, GGML_TYPE_F32, block, block, in.n_blocks), "enc.last_block_mask");
    if (T < T_pad) in.zero_pad = input(ggml_new_tensor_2d(ctx, GGML_TYPE_F32, hidden, T_pad - T), "enc.zero_pad");
    return in;
}

EncoderLayerShape encoder_layer_shape(const EncoderKeys& h) {
    // Positional initialisation: the order must follow the declaration of EncoderLayerShape. All
    // members are int32_t, so a swapped pair would still compile.
    return {h.enc_hidden,         h.enc_n_heads,          h.enc_head_dim,   h.enc_feedforward_mult,
            h.enc_conv_expansion, h.enc_conv_kernel_size, h.enc_max_pos_emb};
}

// The two feed-forward helpers add their own residual, while the attention and convolution results
// are added to x here. The closing LayerNorm comes after post_ff2 is recorded, so that tap is not
// the layer's output.
ggml_tensor* encoder_layer(ggml_context* ctx, ggml_tensor* x, const GraniteEncBlock& b, const EncoderLayerShape& shape,
                           const BlockInputs& in, LayerTaps* taps) {
    LayerTaps unused;
    LayerTaps& t = taps != nullptr ? *taps : unused;
    x = conformer::macaron_ff_residual(ctx, x, b.norm_ff1_w, b.norm_ff1_b, b.ff1_up_w, b.ff1_up_b, b.ff1_down_w,
                                       b.ff1_down_b);
    t.post_ff1 = x;
    ggml_tensor* a = granite_conformer::shaw_block_attn(ctx, x, in.zero_pad, in.dists, in.mask, b.attention(),
                                                        shape.n_heads, shape.head_dim, in.block, in.n_blocks, in.T,
                                                        1e-5f);
    // Taps set before this point stay set even though the layer fails.
    if (a == nullptr) return nullptr;
    x = ggml_add(ctx, x, a);
    t.post_attn = x;
    x = ggml_add(ctx, x, conv_module(ctx, x, b, shape));
    t.post_conv = x;
    x = conformer::macaron_ff_residual(ctx, x, b.norm_ff2_w, b.norm_ff2_b, b.ff2_up_w, b.ff2_up_b, b.ff2_down_w,
                                       b.ff2_down_b);
    t.post_ff2 = x;
    return conformer::layer_norm(ctx, x, b.norm_post_w, b.norm_post_b);
}

// Turns the front end's mel-major buffer into frame-major rows of 2M values, one row per pair of
// mel frames. An odd last frame is dropped: 101 frames become 100 and T = 50. out and n_frames are
// written only once every check has passed.
transcribe_status compute_mel_encoder_input(const MelFrontend& mel, const float* pcm, int n_samples, int n_threads,
                                            std::vector<float>& out, int& n_frames, const char* family) {
    if (pcm == nullptr || n_samples <= 0) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
    std::vector<float> bins;
    int32_t n_mels = 0, frames = 0;
    if (transcribe_status s = mel.compute(pcm, uint64_t(n_samples), bins, n_mels, frames, n_threads);
        s != TRANSCRIBE_OK) {
        return s;
    }
    frames -= frames % 2;
    // One stacked frame is too short for the encoder's input.
    if (frames <= 2 || n_mels <= 0) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
    // A mel row may be longer than the frame count, so the row length is taken from the buffer
    // size. A stride below the frame count would make the copy read into the next mel row or past
    // the end.
    const int stride = static_cast<int>(bins.size() / size_t(n_mels));
    if (stride < frames) {
        log_msg(TRANSCRIBE_LOG_ERROR, "%s: mel buffer stride (%d) < expected frames (%d)", family, stride, frames);
        return TRANSCRIBE_ERR_GGUF_LOAD;
    }
    const int T = frames / 2;
    const size_t M = size_t(n_mels);
    out.assign(size_t(T) * 2 * M, 0.0f);
    for (int t = 0; t < T; ++t) {
        float* row = out.data() + size_t(t) * 2 * M;
        for (size_t m = 0; m < M; ++m) {
            // With M = 80, row 3 holds mel frame 6 in values 0 to 79 and mel frame 7 in values 80
            // to 159.
            row[m] = bins[m * size_t(stride) + size_t(2 * t)];
            row[M + m] = bins[m * size_t(stride) + size_t(2 * t + 1)];
        }
    }
    n_frames = T;
    return TRANSCRIBE_OK;
}

// The layer count comes from the bound weights, not from the hyperparameters. Later failures
// return with the inputs already created, but graph is still null.
EncoderGraph build_encoder_graph(ggml_context* ctx, const GraniteWeights& w, const GraniteHParams& h, int T) {
    EncoderGraph g;
    const int block = h.enc_context_size, n_layers = static_cast<int>(w.enc_blocks.size());
    if (ctx == nullptr || T < 1 || block < 1) {
        log_msg(TRANSCRIBE_LOG_ERROR, "granite encoder: invalid arg (T=%d, context_size=%d)", T, block);
        return g;
    }
    const BlockInputs in = new_block_inputs(ctx, h.enc_hidden, block, T);
    g.n_blocks = in.n_blocks;
    g.last_len = in.last_len;
    g.dists = in.dists;
    g.mask = in.mask;
    g.zero_pad = in.zero_pad;
    g.mel_in = input(ggml_new_tensor_2d(ctx, GGML_TYPE_F32, h.enc_input_dim, T), "enc.mel_in");

    ggml_tensor* x = linear(ctx, w.input_linear_w, w.input_linear_b, g.mel_in);
    g.input_linear_out = tap(x, "enc.input_linear.out");

    // Captures in ascending layer order; an entry named twice is taken twice,
    // so the width always matches the projector's.
    std::vector<int32_t> captures = h.enc_cat_hidden_layers;
    std::sort(captures.begin(), captures.end());
    std::vector<ggml_tensor*> captured;
    const int bypass_layer = n_layers / 2;  // counted from 1; 0 never fires
    const EncoderLayerShape shape = encoder_layer_shape(h);
    for (int i = 0; i < n_layers; ++i) {
        x = encoder_layer(ctx, x, w.enc_blocks[size_t(i)], shape, in);
        if (x == nullptr) return g;
        // Entries count layers from 1, so entry 3 takes the output of index 2. A capture is taken
        // before the bypass, so one of the bypass layer itself lacks the bypass term.
        for (int32_t entry : captures) {
            if (entry == i + 1) captured.push_back(x);
        }
        // With 16 layers the bypass follows index 7, and the mid tap below is index 8, the first
        // layer that sees its result.
        if (i + 1 == bypass_layer) x = ctc_bypass(ctx, x, w);

        char name[GGML_MAX_NAME];
        std::snprintf(name, sizeof(name), "enc.block.%d.out", i);
        if (i == 0) g.first_block_out = tap(x, name);
        if (i == bypass_layer) g.mid_block_out = tap(x, name);
        if (i == n_layers - 1) g.last_block_out = tap(x, name);
    }
    // Without captures a copy, so that the last layer keeps its own name.
    if (captured.empty()) x = ggml_cont(ctx, x);
    // Walking backwards while putting each capture in front leaves them in ascending order with
    // the last layer at the end: captures 3 and 10 give [layer 3, layer 10, last], 3E wide.
    for (auto it = captured.rbegin(); it != captured.rend(); ++it) x = ggml_concat(ctx, *it, x, 0);
    g.out = tap(x, "enc.out");
    ggml_set_output(g.out);
    g.final_out = g.out;

    g.graph = ggml_new_graph_custom(ctx, k_encoder_graph_nodes, false);
    if (g.graph == nullptr) {
        log_msg(TRANSCRIBE_LOG_ERROR, "granite encoder: ggml_new_graph_custom failed");
        return g;
    }
    ggml_build_forward_expand(g.graph, g.out);
    // ggml does not add a node twice, so tensors that "enc.out" already depends on cost nothing
    // here. Without any layer the three block taps are null.
    for (ggml_tensor* t : {g.input_linear_out, g.first_block_out, g.mid_block_out, g.last_block_out}) {
        if (t != nullptr) ggml_build_forward_expand(g.graph, t);
    }
    return g;
}

// Cuts the frames into windows and lets nq queries read each one. With window = 15 and nq = 3, T =
// 100 gives 7 windows, 5 appended frames and 21 audio tokens.
ProjectorGraph build_projector_graph(ggml_context* ctx, const GraniteWeights& w, const GraniteHParams& h, int T) {
    ProjectorGraph g;
    const int Q = h.prj_hidden, n_heads = h.prj_n_heads, window = h.window_size;
    if (ctx == nullptr || T < 1 || window < 1) {
        log_msg(TRANSCRIBE_LOG_ERROR, "granite projector: invalid arg (T=%d, window_size=%d)", T, window);
        return g;
    }
    if (n_heads < 1 || Q % n_heads != 0) {
        log_msg(TRANSCRIBE_LOG_ERROR, "granite projector: prj_hidden (%d) not divisible by n_heads (%d)", Q, n_heads);
        return g;
    }
    const int d = Q / n_heads, nq = granite_queries_per_window(h);
    const int64_t Z = h.prj_encoder_hidden_size;
    const float eps = h.prj_layer_norm_eps;
    g.n_win = (T + window - 1) / window;
    g.n_appended = window * g.n_win - T;
    g.n_audio = g.n_win * nq;

    g.enc_in = input(ggml_new_tensor_2d(ctx, GGML_TYPE_F32, Z, T), "proj.enc_in");
    ggml_tensor* frames = g.enc_in;
    if (g.n_appended > 0) {
        g.enc_pad = input(ggml_new_tensor_2d(ctx, GGML_TYPE_F32, Z, g.n_appended), "proj.enc_pad");
        frames = ggml_concat(ctx, frames, g.enc_pad, 1);
    }
    // Windows become batch entries, so no attention below crosses from one window to another.
    frames = ggml_reshape_3d(ctx, frames, Z, window, g.n_win);  // one batch entry per window

    // ggml_norm works on F32, so a query stored in another type is cast first.
    ggml_tensor* query = w.proj_query->type == GGML_TYPE_F32 ? w.proj_query
                                                               : ggml_cast(ctx, w.proj_query, GGML_TYPE_F32);
    // Despite the weight's name, this norm is applied to the query before the first layer. Doing
    // it before the repeat normalises one copy instead of one per window.
    query = norm(ctx, query, w.qformer_final_norm_w, w.qformer_final_norm_b, eps);
    // ggml repeats only whole copies, so nq must be a multiple of the rows stored in proj_query.
    ggml_tensor* y = ggml_repeat_4d(ctx, query, Q, nq, g.n_win, 1);

    // Post-norm layers: each of self-attention, cross-attention and feed-forward adds its input y
    // and normalises the sum. The attention has no mask, so appended frames take part as keys and
    // values, and "proj.enc_pad" must really hold zeros.
    for (const GraniteProjBlock& b : w.proj_blocks) {
        ggml_tensor* a = qformer_attn(ctx, linear(ctx, b.sa_q_w, b.sa_q_b, y), linear(ctx, b.sa_k_w, b.sa_k_b, y),
                                      linear(ctx, b.sa_v_w, b.sa_v_b, y), n_heads, d);
        y = norm(ctx, ggml_add(ctx, linear(ctx, b.sa_out_w, b.sa_out_b, a), y), b.sa_norm_w, b.sa_norm_b, eps);
        a = qformer_attn(ctx, linear(ctx, b.ca_q_w, b.ca_q_b, y), linear(ctx, b.ca_k_w, b.ca_k_b, frames),
                         linear(ctx, b.ca_v_w, b.ca_v_b, frames), n_heads, d);
        y = norm(ctx, ggml_add(ctx, linear(ctx, b.ca_out_w, b.ca_out_b, a), y), b.ca_norm_w, b.ca_norm_b, eps);
        ggml_tensor* f = linear(ctx, b.ffn_down_w, b.ffn_down_b, ggml_gelu_erf(ctx, linear(ctx, b.ffn_up_w, b.ffn_up_b, y)));
        y = norm(ctx, ggml_add(ctx, f, y), b.ffn_norm_w, b.ffn_norm_b, eps);
    }
    g.qformer_out = tap(y, "proj.qformer.out");
    // Merges windows in time order: query q of window n becomes token n * nq + q.
    y = ggml_reshape_2d(ctx, y, Q, int64_t(nq) * g.n_win);
    g.out = tap(linear(ctx, w.proj_linear_w, w.proj_linear_b, y), "proj.out");
    ggml_set_output(g.out);
    g.final_out = g.out;

    g.graph = ggml_new_graph_custom(ctx, k_projector_graph_nodes, false);
    if (g.graph == nullptr) {
        log_msg(TRANSCRIBE_LOG_ERROR, "granite projector: ggml_new_graph_custom failed");
        return g;
    }
    ggml_build_forward_expand(g.graph, g.out);
    ggml_build_forward_expand(g.graph, g.qformer_out);
    return g;
}

// ---- language-model graphs ----

audio_llm::DecoderShape decoder_shape(const GraniteHParams& h) { return audio_llm::decoder_shape_of(h); }

audio_llm::Decoder decoder_of(const GraniteWeights& w, const GraniteHParams& h, bool packed) {
    // Without a separate output weight, the token embedding also serves as the output head.
    return audio_llm::describe_decoder(decoder_shape(h), w.token_embd, w.output_norm,
                                       w.output != nullptr ? w.output : w.token_embd, w.dec_blocks, packed);
}

audio_llm::PrefillNames prefill_names() {
    using Block = audio_llm::PrefillNames::Block;
    // Fields not set here keep the defaults of PrefillNames.
    audio_llm::PrefillNames names;
    names.audio_input = "dec.audio_features";
    names.logits_stage = "decoder";
    names.token_emb_stage = "decoder";
    names.audio_injected_stage = "decoder";
    names.blocks = {{Block::first, "decoder"}, {Block::mid, "decoder"}, {Block::last, "decoder"}};
    names.out_before_head_stage = "decoder";
    return names;
}

audio_llm::PrefillTexts prefill_texts() {
    // These are printf formats, so the number and order of the %d must match the values the shared
    // builder passes.
    audio_llm::PrefillTexts texts;
    texts.invalid = "granite decoder: invalid arg (T_prompt=%d, n_audio=%d)";
    texts.split = "granite decoder: prefix(%d)+n_audio(%d)+suffix(%d) != T_prompt(%d)";
    texts.no_cache = "granite decoder: kv_cache not initialized";
    texts.too_long = "granite decoder: T_prompt=%d exceeds kv_cache.n_ctx=%d";
    texts.no_graph = "granite decoder: ggml_new_graph_custom failed";
    return texts;
}

// T must equal the three parts together, for example 5 + 21 + 9 = 35; the "split" text above
// reports a mismatch.
audio_llm::PrefillShape prefill_shape(int T, int n_audio, int prefix_len, int suffix_len, bool flash) {
    return audio_llm::splice_shape(T, n_audio, prefix_len, suffix_len, flash, false);
}

PrefillGraph build_prefill_graph(ggml_context* ctx, const GraniteWeights& w, const GraniteHParams& h,
                                 const causal_lm::KvCache& cache, int T, int n_audio, int prefix_len, int suffix_len,
                                 bool flash) {
    return audio_llm::build_prefill(ctx, decoder_of(w, h, false), cache,
                                    prefill_shape(T, n_audio, prefix_len, suffix_len, flash), prefill_names(),
                                    prefill_texts());
}

StepGraph build_step_graph(ggml_context* ctx, const GraniteWeights& w, const GraniteHParams& h,
                           const causal_lm::KvCache& cache, int max_n_kv, bool flash) {
    // The graph's size follows max_n_kv, not the number of tokens generated so far.
    return audio_llm::build_step(ctx, decoder_of(w, h, true), cache, max_n_kv, flash, "granite");
}

// ---- batched decoder graphs ----

audio_llm::BatchedPrefillIO build_prefill_graph_batched(ggml_context* ctx, const GraniteWeights& w,
                                                        const GraniteHParams& h, const causal_lm::KvCache& cache,
                                                        int T, int B, bool flash) {
    // Uses the same decoder description as the single prefill, so both apply the same scales and
    // weights.
    return audio_llm::decoder_prefill_batched(ctx, decoder_of(w, h, false), cache, T, 1, B, flash, "granite");
}

audio_llm::BatchedStepGraph build_step_graph_batched(ggml_context* ctx, const GraniteWeights& w,
                                                     const GraniteHParams& h, const causal_lm::KvCache& cache,
                                                     int n_ctx, int B, bool flash) {
    // Takes the packed weights as the single step does; n_ctx has the part that max_n_kv has
    // there.
    return audio_llm::decoder_step_batched(ctx, decoder_of(w, h, true), cache, n_ctx, B, flash, "granite");
}

}  // namespace transcribe::granite
