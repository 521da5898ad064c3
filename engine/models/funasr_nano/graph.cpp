// The funasr_nano graphs: the SAN-M encoder (scaled features plus the
// position table, a projection block, residual and TP blocks with their
// norms), the adaptor without downsampling, the prefill with the audio rows
// spliced in, and the one-token step graph.
#include <cmath>
#include <cstdio>
#include <string>

#include "core/debug.h"
#include "core/log.h"
#include "models/funasr_nano/funasr_nano.h"

namespace transcribe::funasr_nano {

namespace {

// Upper limit on nodes, and on leaves, in one encoder graph. ggml aborts when an expand runs past
// it, so raise it before adding operations to the blocks or allowing more of them.
constexpr int k_encoder_nodes = 8192;
// One adaptor_block adds 30 nodes and the two linears with their relu add 5, so 2048 nodes hold
// about 68 blocks. That limits how far k_max_adaptor_blocks can be raised.
constexpr int k_adaptor_nodes = 2048;

// The input flag tells the graph allocator to give the tensor its place at the start, so the
// caller can fill it after allocation and before the compute.
ggml_tensor* input(ggml_tensor* t, const char* name) {
    ggml_set_name(t, name);
    ggml_set_input(t);
    return t;
}

// Names a dump point, keeps it past the compute while dumping, and records it.
ggml_tensor* tap(std::vector<Tap>& taps, ggml_tensor* t, const char* name, const char* stage) {
    ggml_set_name(t, name);
    debug::mark_tensor_for_dump(t);
    taps.push_back({name, stage, t});
    return t;
}

// ggml stores a matrix as [in, out], so w comes first: [in, out] times [in, T] gives [out, T], and
// the bias of length out is broadcast over the T columns. F16 weights ask for F32 precision in the
// product, because half-precision sums can overflow on some backends.
ggml_tensor* linear(ggml_context* ctx, ggml_tensor* x, ggml_tensor* w, ggml_tensor* b) {
    ggml_tensor* y = ggml_mul_mat(ctx, w, x);
    if (w->type == GGML_TYPE_F16) ggml_mul_mat_set_prec(y, GGML_PREC_F32);
    return ggml_add(ctx, y, b);
}

// ggml_norm normalizes along the first dimension, so each frame gets its own mean and variance;
// the learned scale and shift of the same width are then broadcast over the frames.
ggml_tensor* layer_norm(ggml_context* ctx, ggml_tensor* x, ggml_tensor* w, ggml_tensor* b, float eps) {
    return ggml_add(ctx, ggml_mul(ctx, ggml_norm(ctx, x, eps), w), b);
}

// Stage labels for one block_stack call. The name format must hold exactly one %d, which receives
// the block index.
struct Stages {
    const char* name_format;  // of the block index
    const char* first;
    const char* mid;
    const char* last;
};

// Residual SAN-M blocks, tapping the first, the middle (count / 2) and the
// last; a middle that is also the last is recorded once.
ggml_tensor* block_stack(ggml_context* ctx, std::vector<Tap>& taps, ggml_tensor* x, const std::vector<EncBlock>& blocks,
                         const sanm::SanmBlockParams& params, const Stages& stages) {
    const int n = static_cast<int>(blocks.size());
    for (int i = 0; i < n; ++i) {
        x = sanm::sanm_block_residual(ctx, x, blocks[static_cast<size_t>(i)], params);
        // The tests run in order and the first match wins. With 49 blocks the taps fall on 0, 24
        // and 48; with 2 blocks, block 1 counts as the middle and no last is recorded; with 1
        // block only the first is. An empty stack never enters the loop and returns x unchanged.
        const char* stage = i == 0 ? stages.first : i == n / 2 ? stages.mid : i == n - 1 ? stages.last : nullptr;
        if (stage == nullptr) continue;
        char name[GGML_MAX_NAME];
        std::snprintf(name, sizeof(name), stages.name_format, i);
        tap(taps, x, name, stage);
    }
    return x;
}

// Adds the tapped tensors as graph roots of their own. Nodes that the output already pulled in are
// not added a second time, so this is harmless after the main expand.
void expand_taps(ggml_cgraph* graph, const std::vector<Tap>& taps) {
    for (const Tap& t : taps) ggml_build_forward_expand(graph, t.tensor);
}

}  // namespace

// Builds the encoder for T stacked frames, each enc_d_input wide. The caller fills features and pe
// before computing and reads output afterwards. The context must outlive the result, since it owns
// the tensors and the graph.
EncoderGraph build_encoder_graph(ggml_context* ctx, const FunAsrNanoWeights& w, const FunAsrNanoHParams& h, int T) {
    EncoderGraph g;
    if (ctx == nullptr || T < 1) {
        log_msg(TRANSCRIBE_LOG_ERROR, "funasr_nano encoder: invalid arg (ctx=%p, n_lfr_frames=%d)",
                static_cast<void*>(ctx), T);
        return g;
    }
    const sanm::SanmBlockParams params = enc_block_params(h);
    g.features = input(ggml_new_tensor_2d(ctx, GGML_TYPE_F32, h.enc_d_input, T), "frontend.in");
    // Tapping renames the tensor, so "frontend.in" no longer finds it. Reach the input through
    // g.features.
    tap(g.taps, g.features, "frontend.fbank.lfr.cmvn.out", "frontend.lfr.cmvn");
    // The position table has the same shape as the features and is computed outside the graph, so
    // it must be filled again whenever T changes.
    g.pe = input(ggml_new_tensor_2d(ctx, GGML_TYPE_F32, h.enc_d_input, T), "pe.in");

    // The features are scaled before the table is added, so the table itself stays unscaled. With
    // d_model 512 the factor is about 22.6.
    ggml_tensor* x = ggml_scale(ctx, g.features, std::sqrt(static_cast<float>(h.enc_d_model)));
    x = tap(g.taps, ggml_add(ctx, x, g.pe), "enc.embed.out", "encoder.embed.pos_added");
    // This block goes from enc_d_input to enc_d_model, for example 560 to 512. Input and output
    // widths may differ, so it cannot be part of the residual stack below.
    x = tap(g.taps, sanm::sanm_block_projection(ctx, x, w.encoders0, params), "enc.encoders0.0.out",
            "encoder.encoders0.0");
    x = block_stack(ctx, g.taps, x, w.encoders, params,
                    {"enc.encoders.%d.out", "encoder.encoders.0", "encoder.encoders.mid", "encoder.encoders.last"});
    x = tap(g.taps, sanm::sv_layer_norm(ctx, x, w.after_norm_w, w.after_norm_b), "enc.after_norm.out",
            "encoder.after_norm");
    x = block_stack(ctx, g.taps, x, w.tp_encoders, params,
                    {"enc.tp_encoders.%d.out", "encoder.tp_encoders.0", "encoder.tp_encoders.mid",
                     "encoder.tp_encoders.last"});
    g.output = tap(g.taps, sanm::sv_layer_norm(ctx, x, w.tp_norm_w, w.tp_norm_b), "enc.tp_norm.out",
                   "encoder.tp_norm");
    // Without the output flag the allocator may reuse this memory for later nodes, and the result
    // could be overwritten before it is read.
    ggml_set_output(g.output);

    g.graph = ggml_new_graph_custom(ctx, k_encoder_nodes, false);
    // The input and output pointers are already set here, so a caller has to test graph itself to
    // notice the failure.
    if (g.graph == nullptr) {
        log_msg(TRANSCRIBE_LOG_ERROR, "funasr_nano encoder: ggml_new_graph_custom failed");
        return g;
    }
    ggml_build_forward_expand(g.graph, g.output);
    if (debug::enabled()) expand_taps(g.graph, g.taps);
    return g;
}

// Pre-norm transformer block: attention and then a relu feed-forward, each reading a normalized
// copy of x and adding its result to the unnormalized x. Input and output are both [heads * dh,
// T], which lets the blocks be chained.
ggml_tensor* adaptor_block(ggml_context* ctx, ggml_tensor* x, const AdaptorBlock& b, const FunAsrNanoHParams& h) {
    const float eps = h.adaptor_layer_norm_eps;
    const int64_t heads = h.adaptor_n_heads, dh = h.adaptor_d_head, T = x->ne[1];
    ggml_tensor* a = layer_norm(ctx, x, b.norm_attn_w, b.norm_attn_b, eps);
    // Projects the normalized frames and splits the width into heads: [1024, T] with 8 heads of
    // 128 becomes [128, 8, T], then [128, T, 8]. The reshape only fits because check_hparams
    // requires llm_dim to equal n_heads * d_head.
    auto heads_of = [&](ggml_tensor* wt, ggml_tensor* bias) {
        ggml_tensor* p = ggml_reshape_3d(ctx, linear(ctx, a, wt, bias), dh, heads, T);
        return ggml_permute(ctx, p, 0, 2, 1, 3);  // [dh, T, heads]
    };
    ggml_tensor* q = heads_of(b.q_w, b.q_b);
    ggml_tensor* k = heads_of(b.k_w, b.k_b);
    ggml_tensor* v = heads_of(b.v_w, b.v_b);
    // The null mask lets every frame attend to every other, past and future. The scale is 1 /
    // sqrt(dh), and the two zeros turn off the position bias and the logit clamp.
    ggml_tensor* o = ggml_flash_attn_ext(ctx, q, k, v, nullptr, 1.0f / std::sqrt(static_cast<float>(dh)), 0.0f, 0.0f);
    // The flash attention result already comes back as [dh, heads, T], so the heads can be joined
    // by a reshape with no permute back.
    o = ggml_reshape_2d(ctx, ggml_cont(ctx, o), heads * dh, T);
    x = ggml_add(ctx, x, linear(ctx, o, b.out_w, b.out_b));
    ggml_tensor* f = ggml_relu(ctx, linear(ctx, layer_norm(ctx, x, b.norm_ffn_w, b.norm_ffn_b, eps), b.fc1_w, b.fc1_b));
    return ggml_add(ctx, x, linear(ctx, f, b.fc2_w, b.fc2_b));
}

// Maps encoder frames to decoder-wide rows, one row out for each frame in. Two linears with a relu
// between them change the width, and the blocks then keep it.
AdaptorGraph build_adaptor_graph(ggml_context* ctx, const FunAsrNanoWeights& w, const FunAsrNanoHParams& h, int T) {
    AdaptorGraph g;
    if (ctx == nullptr || T < 1) {
        log_msg(TRANSCRIBE_LOG_ERROR, "funasr_nano adaptor: invalid arg (T_in=%d)", T);
        return g;
    }
    g.input = input(ggml_new_tensor_2d(ctx, GGML_TYPE_F32, h.adaptor_encoder_dim, T), "adaptor.enc_in");
    ggml_tensor* x = tap(g.taps, linear(ctx, g.input, w.linear1_w, w.linear1_b), "adaptor.linear1.out",
                         "adaptor.linear1");
    x = tap(g.taps, linear(ctx, ggml_relu(ctx, x), w.linear2_w, w.linear2_b), "adaptor.linear2.out",
            "adaptor.linear2");
    for (size_t i = 0; i < w.adaptor_blocks.size(); ++i) {
        x = adaptor_block(ctx, x, w.adaptor_blocks[i], h);
        // Only the first block has a tap of its own; the result of the last one is recorded below
        // as the adaptor output. With a single block, both records point to the same tensor.
        if (i == 0) tap(g.taps, x, "adaptor.blocks.0.out", "adaptor.blocks.0");
    }
    g.output = tap(g.taps, x, "adaptor.out", "adaptor.out");
    ggml_set_output(g.output);
    g.graph = ggml_new_graph_custom(ctx, k_adaptor_nodes, false);
    if (g.graph == nullptr) {
        log_msg(TRANSCRIBE_LOG_ERROR, "funasr_nano adaptor: ggml_new_graph_custom failed");
        return g;
    }
    ggml_build_forward_expand(g.graph, g.output);
    if (debug::enabled()) expand_taps(g.graph, g.taps);
    return g;
}

audio_llm::PrefillNames prefill_names() {
    using Block = audio_llm::PrefillNames::Block;
    audio_llm::PrefillNames names;
    names.audio_input = "dec.audio_in";
    names.logits = "dec.logits_raw.prefill";
    names.logits_stage = "decoder.logits.prefill";
    names.token_emb_stage = "dec.token_emb";
    names.audio_injected = "dec.inputs_embeds.with_audio";
    names.audio_injected_stage = "dec.audio_injected";
    names.blocks = {{Block::first, "dec.block.0"}, {Block::last, "dec.block.last"}};
    names.distinct_blocks = true;
    names.out_before_head_stage = "dec.out_before_head";
    return names;
}

// These are printf formats for the shared builder, so their conversions must match its arguments
// in number, type and order. The split text, for instance, takes four ints, as in 5 + 100 + 7 !=
// 110.
audio_llm::PrefillTexts prefill_texts() {
    audio_llm::PrefillTexts texts;
    texts.invalid = "funasr_nano decoder: invalid arg (T_prompt=%d, T_audio=%d)";
    texts.split = "funasr_nano decoder: prefix_len(%d) + T_audio(%d) + suffix_len(%d) != T_prompt(%d)";
    texts.no_cache = "funasr_nano decoder: kv_cache not initialized";
    texts.too_long = "funasr_nano decoder: T_prompt=%d exceeds kv_cache.n_ctx=%d";
    texts.no_graph = "funasr_nano decoder: ggml_new_graph_custom failed";
    // The audio rows are as wide as the decoder.
    texts.audio_width = "funasr_nano decoder: audio rows do not fit the decoder width %lld";
    return texts;
}

// Starts from the common splice shape and changes one flag, allow_no_audio. The change has to come
// before the shape is passed to build_prefill.
audio_llm::PrefillShape prefill_shape(int T_prompt, int T_audio, int prefix_len, int suffix_len, bool use_flash,
                                      bool last_only) {
    audio_llm::PrefillShape shape =
        audio_llm::splice_shape(T_prompt, T_audio, prefix_len, suffix_len, use_flash, last_only);
    shape.allow_no_audio = true;
    return shape;
}

// This and the three builders below describe the decoder through decoder_of and take the same
// cache type. Keep that description shared, because the step graph continues from the keys and
// values that the prefill left in the cache.
PrefillGraph build_prefill_graph(ggml_context* ctx, const FunAsrNanoWeights& w, const FunAsrNanoHParams& h,
                                 const causal_lm::KvCache& cache, int T_prompt, int T_audio, int prefix_len,
                                 int suffix_len, bool use_flash, bool last_only) {
    return audio_llm::build_prefill(ctx, decoder_of(w, h), cache,
                                    prefill_shape(T_prompt, T_audio, prefix_len, suffix_len, use_flash, last_only),
                                    prefill_names(), prefill_texts());
}

// n_kv is chosen by the caller for each graph, so a step graph built for one n_kv should not be
// reused for another.
StepGraph build_step_graph(ggml_context* ctx, const FunAsrNanoWeights& w, const FunAsrNanoHParams& h,
                           const causal_lm::KvCache& cache, int n_kv, bool use_flash) {
    return audio_llm::build_step(ctx, decoder_of(w, h), cache, n_kv, use_flash, "funasr_nano");
}

// The lengths are the largest in the batch, so shorter prompts and audio have to be padded to them
// by the caller. There is no last_only choice here, and the family name is passed in place of the
// name and text tables.
audio_llm::BatchedPrefillIO build_prefill_graph_batched(ggml_context* ctx, const FunAsrNanoWeights& w,
                                                        const FunAsrNanoHParams& h, const causal_lm::KvCache& cache,
                                                        int T_prompt_max, int T_audio_max, int n_batch,
                                                        bool use_flash) {
    return audio_llm::decoder_prefill_batched(ctx, decoder_of(w, h), cache, T_prompt_max, T_audio_max, n_batch,
                                              use_flash, "funasr_nano");
}

// Batched form of the step graph. n_batch is fixed when the graph is built and should match the
// prefill that filled the cache.
audio_llm::BatchedStepGraph build_step_graph_batched(ggml_context* ctx, const FunAsrNanoWeights& w,
                                                     const FunAsrNanoHParams& h, const causal_lm::KvCache& cache,
                                                     int n_kv, int n_batch, bool use_flash) {
    return audio_llm::decoder_step_batched(ctx, decoder_of(w, h), cache, n_kv, n_batch, use_flash, "funasr_nano");
}

}  // namespace transcribe::funasr_nano
