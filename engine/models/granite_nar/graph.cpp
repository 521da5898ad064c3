/*
 * Builds, without running them, the three ggml graphs of the model: the conformer encoder, the
 * block projector and the bidirectional text pass. The encoder's concatenated captures have the
 * layout the projector takes as input, and the projector's columns are laid out as the audio
 * embeddings of the text pass. Nothing links the graphs to one another, so a caller has to carry
 * values across and fill the named inputs itself. A builder reports failure through a null `graph`
 * while other fields may already be set, so that field must be tested before the rest is used.
 */
#include <cmath>
#include <cstdio>

#include "core/blocks/causal_lm.h"
#include "core/blocks/conformer.h"
#include "core/debug.h"
#include "core/log.h"
#include "models/granite_nar/granite_nar.h"

namespace transcribe::granite_nar {

namespace {

// The input flag makes the graph allocator give the tensor storage up front, so it can be written
// before the graph runs.
ggml_tensor* graph_input(ggml_tensor* t, const char* name) {
    ggml_set_name(t, name);
    ggml_set_input(t);
    return t;
}

ggml_tensor* dump_tap(ggml_tensor* t, const char* name) {
    ggml_set_name(t, name);
    debug::mark_tensor_for_dump(t);
    return t;
}

// The output flag keeps the allocator from reusing the tensor's memory for later nodes, so it can
// still be read after the run; dump_tap alone sets no such flag here.
ggml_tensor* graph_output(ggml_tensor* t, const char* name) {
    dump_tap(t, name);
    ggml_set_output(t);
    return t;
}

// w . x + b.
ggml_tensor* affine(ggml_context* ctx, ggml_tensor* w, ggml_tensor* b, ggml_tensor* x) {
    return ggml_add(ctx, ggml_mul_mat(ctx, w, x), b);
}

// LayerNorm over ne0 with `eps`, times w, plus b.
ggml_tensor* norm_eps(ggml_context* ctx, ggml_tensor* x, ggml_tensor* w, ggml_tensor* b, float eps) {
    return ggml_add(ctx, ggml_mul(ctx, ggml_norm(ctx, x, eps), w), b);
}

// Weights may be stored in another type; the cast lets them take part in additions and
// concatenations with F32 tensors. An F32 tensor passes through without an extra node.
ggml_tensor* as_f32(ggml_context* ctx, ggml_tensor* t) {
    return t->type == GGML_TYPE_F32 ? t : ggml_cast(ctx, t, GGML_TYPE_F32);
}

}  // namespace

transcribe_status compute_mel_encoder_input(const MelFrontend& mel, const float* pcm, int n_samples, int n_threads,
                                            std::vector<float>& out, int& n_frames) {
    return granite::compute_mel_encoder_input(mel, pcm, n_samples, n_threads, out, n_frames, "granite_nar");
}

// The layer count comes from the loaded blocks, not from the hyper-parameters. The graph object is
// created last, so each earlier return leaves `graph` null.
EncoderGraph build_encoder_graph(ggml_context* ctx, const GraniteNarWeights& w, const GraniteNarHParams& h, int T) {
    EncoderGraph g;
    const int block = h.enc_context_size, n_layers = static_cast<int>(w.enc_blocks.size());
    if (ctx == nullptr || T < 1 || block < 1) {
        log_msg(TRANSCRIBE_LOG_ERROR, "granite_nar encoder: invalid arg (T=%d, context_size=%d)", T, block);
        return g;
    }
    // These inputs depend on T and the block size and are shared by the layers; they are copied
    // into the result so that the caller can fill them.
    const granite::BlockInputs in = granite::new_block_inputs(ctx, h.enc_hidden, block, T);
    g.n_blocks = in.n_blocks;
    g.last_len = in.last_len;
    g.dists = in.dists;
    g.mask = in.mask;
    g.zero_pad = in.zero_pad;
    g.mel_in = graph_input(ggml_new_tensor_2d(ctx, GGML_TYPE_F32, h.enc_input_dim, T), "enc.mel_in");

    ggml_tensor* x = affine(ctx, w.input_linear_w, w.input_linear_b, g.mel_in);
    g.dumps.push_back(dump_tap(x, "enc.input_linear.out"));

    const granite::EncoderLayerShape shape = granite::encoder_layer_shape(h);
    const std::vector<int32_t>& entries = h.enc_layer_indices;
    std::vector<ggml_tensor*> captures(entries.size(), nullptr);
    const int mid = n_layers / 2;  // the head follows layer `mid` counted from 1; 0 never fires
    for (int i = 0; i < n_layers; ++i) {
        granite::LayerTaps taps;
        x = granite::encoder_layer(ctx, x, w.enc_blocks[size_t(i)], shape, in, i == 0 ? &taps : nullptr);
        if (x == nullptr) return g;
        if (i == 0) {
            g.dumps.push_back(dump_tap(taps.post_ff1, "enc.block.0.post_ff1"));
            g.dumps.push_back(dump_tap(taps.post_attn, "enc.block.0.post_attn"));
            g.dumps.push_back(dump_tap(taps.post_conv, "enc.block.0.post_conv"));
            g.dumps.push_back(dump_tap(taps.post_ff2, "enc.block.0.post_ff2"));
        }
        // Self-conditioning: the character probabilities are projected back and added to x, so
        // later layers see the prediction. With 16 layers, mid is 8, the head reads the output of
        // i = 7, and layer i = 8 gets the sum.
        if (i + 1 == mid) {
            g.ctc_logits = graph_output(affine(ctx, w.ctc_proj_w, w.ctc_proj_b, x), "enc.ctc_logits");
            ggml_tensor* p = ggml_soft_max(ctx, g.ctc_logits);  // [O, T]
            // Class 0 is the blank, so its row is a [1, T] view that strides over the other
            // classes. Such a view is not contiguous, hence the copy before the reshape.
            ggml_tensor* blank = ggml_cont(ctx, ggml_view_2d(ctx, p, 1, T, p->nb[1], 0));
            g.blank_probs = graph_output(ggml_reshape_1d(ctx, blank, T), "enc.mid_blank_probs");
            x = ggml_add(ctx, x, affine(ctx, w.ctc_bypass_w, w.ctc_bypass_b, p));
        }
        // Runs after the mid head, so a capture of layer mid - 1 includes the fed-back term.
        // Entries are matched separately: two may name the same layer, and their order, not the
        // layers' order, fixes the order of the concatenation.
        for (size_t k = 0; k < entries.size(); ++k) {
            if (captured_layer(entries[k], n_layers) == i) captures[k] = x;
        }
        if (i == 0 || i == mid - 1 || i == mid || i == n_layers - 1) {
            char name[GGML_MAX_NAME];
            std::snprintf(name, sizeof(name), "enc.block.%d.out", i);
            g.dumps.push_back(dump_tap(x, name));
        }
    }
    if (w.ctc_bpe_w != nullptr) {
        g.bpe_logits = graph_output(affine(ctx, w.ctc_bpe_w, w.ctc_bpe_b, x), "enc.ctc_bpe_logits");
    }
    ggml_tensor* cat = nullptr;
    for (size_t k = 0; k < entries.size(); ++k) {
        // An entry that resolves outside the layers matched nothing in the loop above and ends the
        // build here.
        if (captures[k] == nullptr) {
            log_msg(TRANSCRIBE_LOG_ERROR, "granite_nar encoder: missing capture for layer index %d", entries[k]);
            return g;
        }
        // Joins along the feature dimension. The projector slices in the same order and pairs
        // slice i with its i-th layer norm.
        cat = cat == nullptr ? captures[k] : ggml_concat(ctx, cat, captures[k], 0);
    }
    if (cat == nullptr) {
        log_msg(TRANSCRIBE_LOG_ERROR, "granite_nar encoder: no layer_indices entry to capture");
        return g;
    }
    // A single capture is copied, so that the layer keeps its own name.
    if (entries.size() == 1) cat = ggml_cont(ctx, cat);
    g.cat_out = graph_output(cat, "enc.cat_out");

    g.graph = ggml_new_graph_custom(ctx, k_encoder_graph_nodes, false);
    if (g.graph == nullptr) {
        log_msg(TRANSCRIBE_LOG_ERROR, "granite_nar encoder: ggml_new_graph_custom failed");
        return g;
    }
    for (ggml_tensor* t : {g.cat_out, g.ctc_logits, g.bpe_logits, g.blank_probs}) {
        if (t != nullptr) ggml_build_forward_expand(g.graph, t);
    }
    // Taps need expanding too: without a BPE head and with captures from earlier layers alone, the
    // last layer's output is reachable from no output tensor.
    for (ggml_tensor* t : g.dumps) ggml_build_forward_expand(g.graph, t);
    return g;
}

// Cross-attention from a few queries per block to that block's frames. S must be a multiple of ds
// so that a block divides into whole groups, one per query.
ProjectorGraph build_projector_graph(ggml_context* ctx, const GraniteNarWeights& w, const GraniteNarHParams& h,
                                     int T) {
    ProjectorGraph g;
    const int Q = h.prj_hidden, n_heads = h.prj_n_heads, S = h.prj_block_size, ds = h.prj_downsample_rate;
    if (ctx == nullptr || T < 1 || S < 1 || ds < 1 || S % ds != 0) {
        log_msg(TRANSCRIBE_LOG_ERROR, "granite_nar projector: invalid arg (T=%d, block_size=%d, downsample_rate=%d)",
                T, S, ds);
        return g;
    }
    if (n_heads < 1 || Q % n_heads != 0) {
        log_msg(TRANSCRIBE_LOG_ERROR, "granite_nar projector: prj_hidden (%d) %% n_heads (%d) != 0", Q, n_heads);
        return g;
    }
    const int d = Q / n_heads, nq = S / ds;
    const int64_t G = h.prj_encoder_dim, n = int64_t(w.layer_norm_w.size());
    const float eps = h.prj_layernorm_eps;
    // Rounds up to whole blocks. With S = 15, ds = 5 and T = 47: 4 blocks, 13 appended frames, 3
    // queries per block and 12 audio embeddings. The count therefore includes embeddings that stem
    // from padding.
    g.n_blocks = (T + S - 1) / S;
    g.n_appended = S * g.n_blocks - T;
    g.n_audio = g.n_blocks * nq;

    g.enc_in = graph_input(ggml_new_tensor_2d(ctx, GGML_TYPE_F32, G * n, T), "proj.enc_in");
    ggml_tensor* parts = nullptr;
    for (int64_t i = 0; i < n; ++i) {
        // Slice i holds one captured layer. It is normalised with its own weights before the joint
        // projection; the copy makes the strided view contiguous.
        ggml_tensor* part = ggml_cont(ctx, ggml_view_2d(ctx, g.enc_in, G, T, g.enc_in->nb[1],
                                                        size_t(i * G) * g.enc_in->nb[0]));
        part = norm_eps(ctx, part, w.layer_norm_w[size_t(i)], w.layer_norm_b[size_t(i)], eps);
        parts = parts == nullptr ? part : ggml_concat(ctx, parts, part, 0);
    }
    ggml_tensor* frames = ggml_gelu(ctx, affine(ctx, w.layer_projector_w, w.layer_projector_b, parts));  // [Q, T]
    // Padding comes after the projection, so appended frames are exact zeros and carry no
    // projector bias. They still count in the group means: with T = 47, the first group of the
    // last block sums 2 real frames and divides by 5.
    if (g.n_appended > 0) {
        g.t_pad_zero = graph_input(ggml_new_tensor_2d(ctx, GGML_TYPE_F32, Q, g.n_appended), "proj.t_pad_zero");
        frames = ggml_concat(ctx, frames, g.t_pad_zero, 1);
    }
    frames = ggml_reshape_3d(ctx, frames, Q, S, g.n_blocks);
    // Positions go into the keys and values alone; the means below are taken from the frames
    // without them. No padding mask is passed to the attention, so an appended frame takes part as
    // its bare position vector.
    ggml_tensor* keys = ggml_add(ctx, frames, as_f32(ctx, w.window_positions));  // one vector per block position

    // Each group of ds frames of a block averaged: [Q, ds, nq n_b] -> [ds, Q, ...] -> mean over ne0.
    ggml_tensor* grouped = ggml_reshape_3d(ctx, frames, Q, ds, int64_t(nq) * g.n_blocks);
    grouped = ggml_cont(ctx, ggml_permute(ctx, grouped, 1, 0, 2, 3));
    ggml_tensor* state = ggml_reshape_3d(ctx, ggml_mean(ctx, grouped), Q, nq, g.n_blocks);
    ggml_tensor* offset = as_f32(ctx, w.query);  // [Q, nq, 1], broadcast over blocks

    // `offset` is the term still to be added to `state`: first the learned queries, afterwards the
    // previous block's feed-forward output. Adding it at the top of the loop completes the
    // residual, and the last one is added after the loop.
    for (const GraniteNarProjBlock& b : w.proj_blocks) {
        ggml_tensor* y = ggml_add(ctx, state, offset);
        ggml_tensor* f = norm_eps(ctx, y, b.norm_attn_w, b.norm_attn_b, eps);
        ggml_tensor* a = granite::qformer_attn(ctx, affine(ctx, b.q_w, b.q_b, f), affine(ctx, b.k_w, b.k_b, keys),
                                               affine(ctx, b.v_w, b.v_b, keys), n_heads, d);
        state = ggml_add(ctx, y, affine(ctx, b.o_w, b.o_b, a));
        ggml_tensor* hidden = norm_eps(ctx, state, b.norm_ffn_w, b.norm_ffn_b, eps);
        offset = affine(ctx, b.fc2_w, b.fc2_b, ggml_silu(ctx, affine(ctx, b.fc1_w, b.fc1_b, hidden)));
    }
    ggml_tensor* y = ggml_add(ctx, state, offset);
    g.qformer_out = dump_tap(y, "proj.qformer.out");
    // Flattens blocks and queries into one sequence in time order, the column order of the audio
    // embeddings.
    y = ggml_reshape_2d(ctx, norm_eps(ctx, y, w.out_norm_w, w.out_norm_b, eps), Q, int64_t(nq) * g.n_blocks);
    g.out = graph_output(affine(ctx, w.out_linear_w, w.out_linear_b, y), "proj.out");

    g.graph = ggml_new_graph_custom(ctx, k_projector_graph_nodes, false);
    if (g.graph == nullptr) {
        log_msg(TRANSCRIBE_LOG_ERROR, "granite_nar projector: ggml_new_graph_custom failed");
        return g;
    }
    ggml_build_forward_expand(g.graph, g.out);
    ggml_build_forward_expand(g.graph, g.qformer_out);
    return g;
}

// Unlike the other builders, this one creates the graph first, because the layer builder takes it
// as an argument.
ForwardGraph build_forward_graph(ggml_context* ctx, const GraniteNarWeights& w, const GraniteNarHParams& h,
                                 int n_audio, int n_text) {
    ForwardGraph g;
    if (ctx == nullptr || n_audio <= 0 || n_text <= 0) {
        log_msg(TRANSCRIBE_LOG_ERROR, "granite_nar decoder: invalid (n_audio=%d, n_text=%d)", n_audio, n_text);
        return g;
    }
    g.n_audio = n_audio;
    g.n_text = n_text;
    g.n_total = n_audio + n_text;
    const int64_t Hd = h.dec_hidden;
    g.graph = ggml_new_graph_custom(ctx, k_forward_graph_nodes, false);
    if (g.graph == nullptr) {
        log_msg(TRANSCRIBE_LOG_ERROR, "granite_nar decoder: ggml_new_graph_custom failed");
        return g;
    }
    g.audio_in = graph_input(ggml_new_tensor_2d(ctx, GGML_TYPE_F32, Hd, n_audio), "dec.audio_in");
    g.text_ids = graph_input(ggml_new_tensor_1d(ctx, GGML_TYPE_I32, n_text), "dec.text_ids");
    g.positions = graph_input(ggml_new_tensor_1d(ctx, GGML_TYPE_I32, g.n_total), "dec.positions");
    ggml_tensor* text = as_f32(ctx, ggml_get_rows(ctx, w.token_embd, g.text_ids));
    // Audio comes first and text after it; the slice before the head relies on this order.
    g.flat_embeds = dump_tap(ggml_concat(ctx, g.audio_in, text, 1), "dec.flat_embeds");
    // The multiplier applies to audio and text embeddings alike, so audio must be supplied
    // unscaled. The tap above holds the values before scaling.
    ggml_tensor* x = ggml_scale(ctx, g.flat_embeds, h.dec_embedding_multiplier);

    // The granite layer, bidirectional: no mask and no cache.
    const audio_llm::Decoder d = decoder_of(w, h);
    const causal_lm::BlockParams params = audio_llm::block_params(d.shape);
    for (const causal_lm::BlockView& view : d.layers) {
        x = causal_lm::block_uncached(ctx, g.graph, x, view, params, g.n_total, nullptr, g.positions);
        if (x == nullptr) {
            // The graph already exists at this point, so it is reset to keep the rule that a
            // failed build has a null `graph`.
            g.graph = nullptr;
            return g;
        }
    }
    x = ggml_mul(ctx, ggml_rms_norm(ctx, x, h.dec_rms_norm_eps), w.output_norm);
    // Skips the audio columns, so the head computes logits for the text slots alone: with n_audio
    // = 12 and n_text = 8 it keeps columns 12 to 19. This has to follow the layers, where text
    // still attends to audio.
    x = ggml_view_2d(ctx, x, Hd, n_text, x->nb[1], size_t(n_audio) * x->nb[1]);
    ggml_tensor* logits = ggml_mul_mat(ctx, w.token_embd, x);
    if (d.shape.logits_scale != 1.0f) logits = ggml_scale(ctx, logits, d.shape.logits_scale);
    g.logits = graph_output(logits, "dec.text_logits");
    ggml_build_forward_expand(g.graph, g.logits);
    ggml_build_forward_expand(g.graph, g.flat_embeds);
    return g;
}

}  // namespace transcribe::granite_nar
