/*
 * Builds three ggml graphs for one decoder and its KV cache without running them: a whole-prompt
 * prefill, a one-token step and a check of several tokens at once. Each builder validates its
 * arguments, creates named input tensors for the caller to fill, then chains token embeddings,
 * audio, embedding scale, the layers, the final norm and the head. The builders share the small
 * helpers at the top, so scaling and head precision follow the same rule in all three. The graphs
 * meet only in the cache: the prefill fills its first rows, and the step and verify graphs write
 * at the rows given in their index input. A null graph in the result means the build stopped.
 */
#include "core/audio_llm/graphs.h"

#include <cstdio>

#include "core/debug.h"
#include "core/log.h"

namespace transcribe::audio_llm {

namespace {

// Names a leaf tensor and flags it as a graph input, which makes the ggml allocator give it memory
// that the caller can fill before the compute.
ggml_tensor* input(ggml_tensor* t, const char* name) {
    ggml_set_name(t, name);
    ggml_set_input(t);
    return t;
}

ggml_tensor* kept(ggml_tensor* t, const char* name) {
    ggml_set_name(t, name);
    return debug::mark_tensor_for_dump(t);
}

// The head of `x` (one column per row): final norm, head product (F32
// precision when the decoder asks), logits scale.
ggml_tensor* head_of(ggml_context* ctx, const Decoder& d, ggml_tensor* x_normed) {
    // x_normed must already have been through final_norm. The product is [vocab, rows] and still
    // unscaled; the callers apply logits_scale through scaled().
    ggml_tensor* logits = ggml_mul_mat(ctx, d.head, x_normed);
    // Asks the backend to do this product in F32 although the weights are F16, since
    // half-precision sums can lose accuracy or overflow. Other head types keep the default
    // precision.
    if (d.head_prec_f32 && d.head->type == GGML_TYPE_F16) ggml_mul_mat_set_prec(logits, GGML_PREC_F32);
    return logits;
}

ggml_tensor* scaled(ggml_context* ctx, ggml_tensor* x, float scale) {
    // A scale of exactly 1 adds no node and returns x itself, so the result may be the very tensor
    // passed in.
    return scale != 1.0f ? ggml_scale(ctx, x, scale) : x;
}

ggml_tensor* final_norm(ggml_context* ctx, const Decoder& d, ggml_tensor* x) {
    // The RMS norm works on each row of hidden values separately; the output_norm vector is then
    // broadcast over all the rows.
    return ggml_mul(ctx, ggml_rms_norm(ctx, x, d.shape.rms_norm_eps), d.output_norm);
}

bool cache_made(const causal_lm::KvCache& cache) {
    return cache.k != nullptr && cache.v != nullptr;
}

// The family's text, or the standard "<family> <stage>: ..." one.
template <Arg... A, typename... V>
void log_step_text(const Text<A...>& text, const char* fallback, const char* family, const char* stage, V... v) {
    // A family's own text receives only the values v, while the fallback format must begin with
    // two %s, for the family and the stage.
    if (text) {
        log_text(TRANSCRIBE_LOG_ERROR, text, v...);
        return;
    }
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
    log_msg(TRANSCRIBE_LOG_ERROR, fallback, family, stage, v...);
#pragma GCC diagnostic pop
}

// The step and verify checks: 0 when the graph may be built.
bool step_args_fit(ggml_context* ctx, const causal_lm::KvCache& cache, int n_kv, bool extra_ok, const char* family,
                   const char* stage, const StepTexts& texts) {
    // The cache is looked at only after the plain arguments, and n_ctx only once the cache is
    // known to exist, so one message is logged per failure.
    if (ctx == nullptr || n_kv < 1 || !extra_ok) {
        log_step_text(texts.invalid, "%s %s: invalid arg (max_n_kv=%d)", family, stage, n_kv);
        return false;
    }
    if (cache.k == nullptr || cache.v == nullptr) {
        // n_kv is passed for the family's text; the fallback has no place for it, and printf-style
        // formatting ignores surplus arguments.
        log_step_text(texts.no_cache, "%s %s: kv_cache not initialized", family, stage, n_kv);
        return false;
    }
    // A window equal to the cache is accepted: with n_ctx = 448, n_kv = 448 passes and 449 is
    // refused.
    if (n_kv > cache.n_ctx) {
        log_step_text(texts.too_long, "%s %s: max_n_kv=%d exceeds kv_cache.n_ctx=%d", family, stage, n_kv,
                      cache.n_ctx);
        return false;
    }
    return true;
}

ggml_cgraph* new_graph(ggml_context* ctx, int nodes, const Text<>& text, const char* family, const char* stage) {
    // nodes is a fixed capacity, and ggml aborts when an expansion goes past it, so a deeper
    // decoder or more nodes per layer may need a larger constant. The false leaves out gradient
    // storage.
    ggml_cgraph* graph = ggml_new_graph_custom(ctx, nodes, false);
    if (graph == nullptr) log_step_text(text, "%s %s: ggml_new_graph_custom failed", family, stage);
    return graph;
}

}  // namespace

ggml_tensor* splice_audio(ggml_context* ctx, ggml_tensor* emb, ggml_tensor* audio, int prefix_len, int suffix_len) {
    // The lengths must match exactly: a prefix of 4, 10 audio columns and a suffix of 6 fit only
    // an emb of 20 columns. ne[1] is 64-bit, so the sum is too.
    if (ctx == nullptr || emb == nullptr || audio == nullptr || prefix_len < 0 || suffix_len < 0 ||
        emb->ne[0] != audio->ne[0] || prefix_len + audio->ne[1] + suffix_len != emb->ne[1]) {
        return nullptr;
    }
    const int64_t d = emb->ne[0], T = emb->ne[1];
    ggml_tensor* x = audio;
    // Empty ends are skipped, so no zero-width view is made. With both lengths 0 the result is the
    // audio tensor itself, and emb is not used at all.
    if (prefix_len > 0) {
        ggml_tensor* head = ggml_view_2d(ctx, emb, d, prefix_len, emb->nb[1], 0);
        x = ggml_concat(ctx, head, x, 1);
    }
    if (suffix_len > 0) {
        // The view starts at column T - suffix_len, column 14 for T = 20 and a suffix of 6. Both
        // views point into emb's data; the concat is what copies.
        ggml_tensor* tail =
            ggml_view_2d(ctx, emb, d, suffix_len, emb->nb[1], static_cast<size_t>(T - suffix_len) * emb->nb[1]);
        x = ggml_concat(ctx, x, tail, 1);
    }
    return x;
}

void dump_taps(const std::vector<Tap>& taps) {
    if (!debug::enabled()) return;
    for (const Tap& t : taps) debug::dump_tensor(t.name.c_str(), t.tensor, t.stage);
}

// Fields not set here keep their defaults: the splice entry, an audio width equal to the
// decoder's, at least one audio row required, and cache sequence 0 of 1.
PrefillShape splice_shape(int T_prompt, int n_audio, int prefix_len, int suffix_len, bool flash, bool last_only) {
    PrefillShape shape;
    shape.T_prompt = T_prompt;
    shape.n_audio = n_audio;
    shape.prefix_len = prefix_len;
    shape.suffix_len = suffix_len;
    shape.flash = flash;
    shape.last_only = last_only;
    return shape;
}

PrefillGraph build_prefill(ggml_context* ctx, const Decoder& d, const causal_lm::KvCache& cache,
                           const PrefillShape& sh, const PrefillNames& names, const PrefillTexts& texts) {
    PrefillGraph g;
    const int T = sh.T_prompt;
    const bool splice = sh.entry == AudioEntry::splice;
    // Only a splice with allow_no_audio may have n_audio = 0. The add entry needs at least 1 too,
    // though its audio input is sized by T.
    const int min_audio = splice && sh.allow_no_audio ? 0 : 1;
    if (ctx == nullptr || T < 1 || sh.n_audio < min_audio) {
        log_text(TRANSCRIBE_LOG_ERROR, texts.invalid, T, sh.n_audio);
        return g;
    }
    // The sum is taken in 64 bits so that large int lengths cannot wrap round to T. The add entry
    // does not use the split, so it is not checked there.
    if (splice && (sh.prefix_len < 0 || sh.suffix_len < 0 ||
                   int64_t(sh.prefix_len) + sh.n_audio + sh.suffix_len != T)) {
        log_text(TRANSCRIBE_LOG_ERROR, texts.split, sh.prefix_len, sh.n_audio, sh.suffix_len, T);
        return g;
    }
    if (!cache_made(cache)) {
        log_text(TRANSCRIBE_LOG_ERROR, texts.no_cache, T);
        return g;
    }
    if (cache.n_ctx < T) {
        log_text(TRANSCRIBE_LOG_ERROR, texts.too_long, T, cache.n_ctx);
        return g;
    }
    ggml_cgraph* graph = ggml_new_graph_custom(ctx, k_prefill_nodes, false);
    if (graph == nullptr) {
        log_text(TRANSCRIBE_LOG_ERROR, texts.no_graph);
        return g;
    }
    const int64_t H = d.shape.hidden;
    const int64_t audio_width = sh.audio_width > 0 ? sh.audio_width : H;
    g.input_ids = input(ggml_new_tensor_1d(ctx, GGML_TYPE_I32, T), "dec.input_ids");
    // The add entry needs one audio column per prompt position. In a splice without audio, g.audio
    // stays null, which tells the caller that there is no such input to fill.
    if (!splice) {
        g.audio = input(ggml_new_tensor_2d(ctx, GGML_TYPE_F32, H, T), names.audio_input);
    } else if (sh.n_audio >= 1) {
        g.audio = input(ggml_new_tensor_2d(ctx, GGML_TYPE_F32, audio_width, sh.n_audio), names.audio_input);
    }
    g.positions = input(ggml_new_tensor_1d(ctx, GGML_TYPE_I32, T), "dec.positions");
    g.attn_mask = input(ggml_new_tensor_2d(ctx, GGML_TYPE_F16, T, T), "dec.attn_mask");

    ggml_tensor* x = ggml_get_rows(ctx, d.token_embd, g.input_ids);
    if (names.token_emb_stage != nullptr) {
        g.token_emb = kept(x, "dec.token_emb");
        g.taps.push_back({"dec.token_emb", names.token_emb_stage, g.token_emb});
    }
    if (!splice) {
        x = ggml_add(ctx, x, g.audio);
    } else if (g.audio != nullptr) {
        x = splice_audio(ctx, x, g.audio, sh.prefix_len, sh.suffix_len);
        // The lengths were checked above, so only a width mismatch can still make the splice fail.
        // An empty result is returned because g already holds input tensors that belong to no
        // graph.
        if (x == nullptr) {
            log_text(TRANSCRIBE_LOG_ERROR, texts.audio_width, static_cast<long long>(audio_width),
                     static_cast<long long>(H));
            return {};
        }
    }
    // Taken before the embedding scale, so a dump shows unscaled values. The tensor is kept even
    // without a stage; the stage only decides whether it becomes a tap.
    g.audio_injected = kept(x, names.audio_injected);
    if (names.audio_injected_stage != nullptr) {
        g.taps.push_back({names.audio_injected, names.audio_injected_stage, g.audio_injected});
    }
    x = scaled(ctx, x, d.shape.embedding_scale);

    const causal_lm::BlockParams params = block_params(d.shape);
    const int n_layers = static_cast<int>(d.layers.size());
    int last_tapped = -1;
    for (int i = 0; i < n_layers; ++i) {
        causal_lm::BlockOpts opts;
        opts.flash = sh.flash ? 1 : 0;
        // Only the final layer may drop rows, because every earlier layer has to pass all
        // positions on to the next one.
        opts.last_only = sh.last_only && i == n_layers - 1 ? 1 : 0;
        opts.kv_seq = sh.kv_seq;
        opts.kv_n_seq = sh.kv_n_seq;
        x = causal_lm::block_prefill(ctx, graph, x, d.layers[size_t(i)], params, cache, i, T, g.attn_mask,
                                     g.positions, opts);
        if (x == nullptr) return {};
        for (const PrefillNames::BlockTap& tap : names.blocks) {
            // With 28 layers the taps fall on 0, 14 and 27. In a shallow decoder they coincide:
            // with 2 layers, mid and last are both layer 1. With distinct_blocks the later of the
            // two is then skipped and its field in g stays null; without it both fields and both
            // taps refer to the same tensor.
            const int at = tap.block == PrefillNames::Block::first ? 0
                           : tap.block == PrefillNames::Block::mid ? n_layers / 2
                                                                   : n_layers - 1;
            if (at != i || (names.distinct_blocks && last_tapped == i)) continue;
            char name[GGML_MAX_NAME];
            std::snprintf(name, sizeof(name), "dec.block.%d.out", i);
            kept(x, name);
            last_tapped = i;
            (tap.block == PrefillNames::Block::first ? g.first_block
             : tap.block == PrefillNames::Block::mid ? g.mid_block
                                                     : g.last_block) = x;
            // The tap's name is a std::string, so it copies this stack buffer and outlives the
            // loop.
            g.taps.push_back({name, tap.stage, x});
        }
    }
    x = final_norm(ctx, d, x);
    g.out_before_head = kept(x, "dec.out_before_head");
    if (names.out_before_head_stage != nullptr) {
        g.taps.push_back({"dec.out_before_head", names.out_before_head_stage, g.out_before_head});
    }
    if (sh.all_logits) {
        g.logits = scaled(ctx, head_of(ctx, d, x), d.shape.logits_scale);
    } else {
        // Cuts to the last row before the head, so the large vocabulary product runs for one row
        // instead of T. With 20 rows the view starts 19 strides in. After last_only there is a
        // single row already, and no view is needed.
        if (x->ne[1] > 1) x = ggml_view_2d(ctx, x, H, 1, x->nb[1], size_t(x->ne[1] - 1) * x->nb[1]);
        g.logits = scaled(ctx, ggml_reshape_1d(ctx, head_of(ctx, d, x), d.shape.vocab_size), d.shape.logits_scale);
    }
    kept(g.logits, names.logits);
    // The output flag stops the allocator from reusing this memory for later nodes, so the logits
    // can be read after the compute.
    ggml_set_output(g.logits);
    if (names.logits_stage != nullptr) g.taps.push_back({names.logits, names.logits_stage, g.logits});
    ggml_build_forward_expand(graph, g.logits);
    // Tensors already reached from the logits add nothing here; fields left null had no tap. It
    // matters for a kept tensor off that path, such as the token embeddings when audio fills the
    // whole prompt.
    for (ggml_tensor* t : {g.token_emb, g.audio_injected, g.first_block, g.mid_block, g.last_block,
                           g.out_before_head}) {
        if (t != nullptr) ggml_build_forward_expand(graph, t);
    }
    // Set last, so a non-null graph means that the whole build succeeded.
    g.graph = graph;
    return g;
}

StepGraph build_step(ggml_context* ctx, const Decoder& d, const causal_lm::KvCache& cache, int n_kv, bool flash,
                     const char* family, const StepTexts& texts, const char* audio_input) {
    StepGraph g;
    if (!step_args_fit(ctx, cache, n_kv, true, family, "step", texts)) return g;
    ggml_cgraph* graph = new_graph(ctx, k_step_nodes, texts.no_graph, family, "step");
    if (graph == nullptr) return g;
    StepIO& io = g.io;
    // Token, position and cache row are tensor data rather than build-time constants, and the
    // shapes depend on n_kv and the decoder alone. One built graph can therefore serve successive
    // tokens once its inputs are refilled.
    io.token = input(ggml_new_tensor_1d(ctx, GGML_TYPE_I32, 1), "step.input_id");
    if (audio_input != nullptr) g.audio = input(ggml_new_tensor_2d(ctx, GGML_TYPE_F32, d.shape.hidden, 1), audio_input);
    io.position = input(ggml_new_tensor_1d(ctx, GGML_TYPE_I32, 1), "step.position");
    io.kv_idx = input(ggml_new_tensor_1d(ctx, GGML_TYPE_I64, 1), "step.kv_idx");
    io.mask = input(ggml_new_tensor_2d(ctx, GGML_TYPE_F16, n_kv, 1), "step.mask");

    ggml_tensor* x = ggml_get_rows(ctx, d.token_embd, io.token);
    // The audio is added before the embedding scale, as in the prefill, so the scale applies to
    // the sum.
    if (g.audio != nullptr) x = ggml_add(ctx, x, g.audio);
    x = scaled(ctx, x, d.shape.embedding_scale);
    const causal_lm::BlockParams params = block_params(d.shape);
    for (size_t i = 0; i < d.layers.size(); ++i) {
        x = causal_lm::block_step(ctx, graph, x, d.layers[i], params, cache, static_cast<int>(i), n_kv, io.mask,
                                  io.position, io.kv_idx, flash);
        if (x == nullptr) return {};
    }
    g.logits = ggml_reshape_1d(ctx, head_of(ctx, d, final_norm(ctx, d, x)), d.shape.vocab_size);
    g.logits = scaled(ctx, g.logits, d.shape.logits_scale);
    ggml_set_name(g.logits, "step.logits");
    ggml_set_output(g.logits);
    // Picks the token on the device, so a greedy caller can read back one I32 instead of the whole
    // vocabulary row. Both tensors are flagged as outputs, so either can be read.
    io.argmax = ggml_argmax(ctx, g.logits);
    ggml_set_name(io.argmax, "step.argmax");
    ggml_set_output(io.argmax);
    ggml_build_forward_expand(graph, io.argmax);
    ggml_build_forward_expand(graph, g.logits);
    io.graph = graph;
    return g;
}

VerifyGraph build_verify(ggml_context* ctx, const Decoder& d, const causal_lm::KvCache& cache, int T, int n_kv,
                         bool flash, const VerifyTexts& texts) {
    VerifyGraph g;
    // One message covers every bad argument here, including a missing cache and an n_kv above
    // n_ctx.
    if (ctx == nullptr || T < 1 || n_kv < 1 || cache.k == nullptr || cache.v == nullptr || cache.n_ctx < n_kv) {
        log_text(TRANSCRIBE_LOG_ERROR, texts.invalid, T, n_kv);
        return g;
    }
    g.input_ids = input(ggml_new_tensor_1d(ctx, GGML_TYPE_I32, T), "verify.input_ids");
    // This input always exists and is always added, so a row that has no audio needs zeros to
    // leave its token embedding unchanged.
    g.audio = input(ggml_new_tensor_2d(ctx, GGML_TYPE_F32, d.shape.hidden, T), "verify.audio");
    g.positions = input(ggml_new_tensor_1d(ctx, GGML_TYPE_I32, T), "verify.positions");
    g.kv_idx = input(ggml_new_tensor_1d(ctx, GGML_TYPE_I64, T), "verify.kv_idx");
    g.mask = input(ggml_new_tensor_2d(ctx, GGML_TYPE_F16, n_kv, T), "verify.mask");
    // The step's node capacity is used here as well: T widens the tensors, while the number of
    // nodes grows with the layers.
    ggml_cgraph* graph = ggml_new_graph_custom(ctx, k_step_nodes, false);
    if (graph == nullptr) {
        log_text(TRANSCRIBE_LOG_ERROR, texts.no_graph);
        // Returns a fresh result rather than g, whose input tensors are already set.
        return {};
    }
    ggml_tensor* x = scaled(ctx, ggml_add(ctx, ggml_get_rows(ctx, d.token_embd, g.input_ids), g.audio),
                            d.shape.embedding_scale);
    const causal_lm::BlockParams params = block_params(d.shape);
    for (size_t i = 0; i < d.layers.size(); ++i) {
        x = causal_lm::block_step_n(ctx, graph, x, d.layers[i], params, cache, static_cast<int>(i), T, n_kv, g.mask,
                                    g.positions, g.kv_idx, flash);
        if (x == nullptr) return {};
    }
    // Every row goes through the head, unlike the prefill's default: T = 4 gives logits of [vocab,
    // 4] and an argmax of 4 ids, one for each checked token.
    g.logits = scaled(ctx, head_of(ctx, d, final_norm(ctx, d, x)), d.shape.logits_scale);
    ggml_set_name(g.logits, "verify.logits");
    ggml_set_output(g.logits);
    g.argmax = ggml_argmax(ctx, g.logits);
    ggml_set_name(g.argmax, "verify.argmax");
    ggml_set_output(g.argmax);
    ggml_build_forward_expand(graph, g.argmax);
    ggml_build_forward_expand(graph, g.logits);
    g.graph = graph;
    return g;
}

}  // namespace transcribe::audio_llm
