// The voxtral graphs: chunk geometry, the per-chunk encoder (convolution
// stem, learned positions, pre-LN blocks, final norm), the stacking
// projector, the prefill with the audio splice and the one-token step.
#include <algorithm>
#include <cstdio>

#include "core/blocks/attn_encoder.h"
#include "core/blocks/conformer.h"
#include "core/debug.h"
#include "core/log.h"
#include "models/voxtral/voxtral.h"

namespace transcribe::voxtral {

namespace {

// Builds ggml graphs without running them: callers get records of tensors to fill, compute and
// read back. Audio is cut into fixed-length chunks by the geometry step, and the encoder turns a
// chunk's mel frames into decoder-width audio tokens through the stem, the attention blocks and
// the projector. The single and batched encoders share the stem and projector, so a change of
// shape there affects both. The decoder prefill and step graphs are delegated to the shared
// audio_llm builders, with the voxtral weights described by decoder_of and the stage names and
// error texts supplied here.
constexpr int k_encoder_nodes = 8192;

// The name is set before the tensor is handed to the debug layer; ggml copies it into the tensor,
// so a caller may reuse its buffer for the next name.
ggml_tensor* dump_named(ggml_tensor* t, const char* name) {
    ggml_set_name(t, name);
    return debug::mark_tensor_for_dump(t);
}

// The input flag makes the graph allocator give the tensor its own storage up front, so data
// written before the compute is not overlapped by intermediates.
ggml_tensor* input(ggml_tensor* t, const char* name) {
    ggml_set_name(t, name);
    ggml_set_input(t);
    return t;
}

// Time-major x [L, C_in] through a [3, C_in, C_out] kernel padded by one,
// plus the bias over time, GELU -> [L', C_out].
ggml_tensor* conv_gelu(ggml_context* ctx, ggml_tensor* x, ggml_tensor* kernel, ggml_tensor* bias, int stride) {
    // With a width-3 kernel and padding 1, stride 1 keeps the length and stride 2 halves an even
    // one: 3000 frames give (3000 + 2 - 3) / 2 + 1 = 1500.
    ggml_tensor* y = conformer::conv_1d_f32(ctx, kernel, x, stride, 1, 1);
    // The bias becomes [1, C_out] so that ggml broadcasts it over time, and over the chunks too
    // when x has a third dimension.
    y = ggml_add(ctx, y, ggml_reshape_2d(ctx, bias, 1, bias->ne[0]));
    return ggml_gelu_erf(ctx, y);
}

}  // namespace

// Works out how audio is split and how many decoder positions it takes. Explicit sizes win over
// derived ones: n_samples over chunk_length, nb_max_frames over the hop count. With 480000 samples
// per chunk, 1500 source positions and a downsample factor of 4, 480001 samples give 2 chunks of
// 375 tokens, so n_audio is 750.
ChunkGeometry chunk_geometry(const VoxtralHParams& h, int64_t n_samples) {
    ChunkGeometry g;
    if (h.n_samples >= 1) {
        g.chunk_samples = h.n_samples;
    } else {
        // Widened to 64 bits before the multiplication, so a long chunk_length cannot overflow
        // 32-bit arithmetic. A missing length counts as 30 seconds.
        g.chunk_samples = int64_t(h.chunk_length >= 1 ? h.chunk_length : 30) * h.sample_rate;
    }
    if (h.nb_max_frames >= 1) {
        g.chunk_frames = h.nb_max_frames;
    } else if (h.hop_length >= 1) {
        g.chunk_frames = static_cast<int32_t>(g.chunk_samples / h.hop_length);
    }
    if (h.enc_max_source_positions >= 1 && h.proj_downsample_factor >= 1) {
        g.tokens_per_chunk = h.enc_max_source_positions / h.proj_downsample_factor;
    }
    // Without a positive chunk size the division below would have a zero or negative divisor, so
    // n_chunks and n_audio keep their defaults.
    if (g.chunk_samples < 1) return g;
    // Rounds up, because a partly filled last chunk still takes a whole one; empty audio still
    // yields one chunk.
    g.n_chunks = static_cast<int32_t>(std::max<int64_t>(1, (n_samples + g.chunk_samples - 1) / g.chunk_samples));
    g.n_audio = g.tokens_per_chunk * g.n_chunks;
    return g;
}

// Takes time-major mel [frames, mels], with an optional chunk dimension behind. The result has to
// have exactly as many frames as pos_emb has rows, which both encoder builders check before
// calling this.
ggml_tensor* build_encoder_stem(ggml_context* ctx, const VoxtralWeights& w, ggml_tensor* mel_tm) {
    ggml_tensor* x = conv_gelu(ctx, mel_tm, w.conv0_w, w.conv0_b, 1);
    x = conv_gelu(ctx, x, w.conv1_w, w.conv1_b, 2);  // [T_enc, D]
    // The transpose is just a view with swapped strides; the copy makes the rows contiguous for
    // the layers that follow.
    x = ggml_cont(ctx, ggml_transpose(ctx, x));      // [D, T_enc]
    return ggml_add(ctx, x, w.pos_emb);
}

// Joins runs of proj_downsample_factor neighbouring frames into one wide column, then applies two
// linear layers without bias. With enc_d_model 1280 and factor 4, 1500 frames become 375 columns
// of 5120.
ggml_tensor* build_projector(ggml_context* ctx, const VoxtralWeights& w, const VoxtralHParams& h, ggml_tensor* x) {
    // Counting all elements folds a chunk dimension into the frames. No column mixes two chunks,
    // because check_hparams requires the positions per chunk to be a multiple of the factor.
    const int64_t frames = ggml_nelements(x) / h.enc_d_model;
    ggml_tensor* stacked = ggml_reshape_2d(ctx, x, h.proj_input_dim, frames / h.proj_downsample_factor);
    ggml_tensor* y = ggml_gelu_erf(ctx, ggml_mul_mat(ctx, w.proj1_w, stacked));
    return ggml_mul_mat(ctx, w.proj2_w, y);
}

// Single-chunk encoder with its intermediate stages marked for dumping. On failure the returned
// record has no graph, though its tensors may already be set, so test the graph field.
EncoderGraph build_encoder_graph(ggml_context* ctx, const VoxtralWeights& w, const VoxtralHParams& h, int n_mel_frames,
                                 bool use_flash) {
    EncoderGraph g;
    // The parity test is needed in its own right: 3001 / 2 truncates to 1500 and would pass the
    // position check below.
    if (ctx == nullptr || n_mel_frames < 1 || n_mel_frames % 2 != 0) {
        log_msg(TRANSCRIBE_LOG_ERROR, "voxtral encoder: invalid n_mel_frames=%d (must be positive even)", n_mel_frames);
        return g;
    }
    const int T_enc = n_mel_frames / 2;
    if (T_enc != h.enc_max_source_positions) {
        log_msg(TRANSCRIBE_LOG_ERROR,
                "voxtral encoder: T_enc=%d != max_source_positions=%d (mel must be padded to %d frames)", T_enc,
                h.enc_max_source_positions, 2 * h.enc_max_source_positions);
        return g;
    }
    // Mel bins come first in memory, frame after frame; the stem wants time first, hence the
    // transpose and contiguous copy on the next line.
    g.input = input(ggml_new_tensor_2d(ctx, GGML_TYPE_F32, h.enc_num_mel_bins, n_mel_frames), "enc.mel.in");
    ggml_tensor* x = build_encoder_stem(ctx, w, ggml_cont(ctx, ggml_transpose(ctx, g.input)));

    attn_encoder::LayerParams params;
    params.n_heads = h.enc_n_heads;
    params.flash = use_flash;
    params.activation = attn_encoder::Activation::gelu_erf;
    char name[GGML_MAX_NAME];
    for (size_t i = 0; i < w.enc_blocks.size(); ++i) {
        x = attn_encoder::build_layer(ctx, x, w.enc_blocks[i], params);
        std::snprintf(name, sizeof(name), "enc.block.%zu.out", i);
        g.blocks.push_back(dump_named(x, name));
    }
    g.enc_out = dump_named(conformer::layer_norm(ctx, x, w.ln_post_w, w.ln_post_b), "enc.out");
    g.proj_out = dump_named(build_projector(ctx, w, h, g.enc_out), "proj.out");
    // Marks the result as an output so that the allocator does not reuse its memory before the
    // caller reads it.
    ggml_set_output(g.proj_out);
    g.output = g.proj_out;

    ggml_cgraph* graph = ggml_new_graph_custom(ctx, k_encoder_nodes, false);
    if (graph == nullptr) {
        log_msg(TRANSCRIBE_LOG_ERROR, "voxtral encoder: ggml_new_graph_custom failed");
        return g;
    }
    ggml_build_forward_expand(graph, g.output);
    ggml_build_forward_expand(graph, g.enc_out);
    for (ggml_tensor* block : g.blocks) ggml_build_forward_expand(graph, block);
    g.graph = graph;
    return g;
}

audio_llm::PrefillNames prefill_names() {
    using Block = audio_llm::PrefillNames::Block;
    audio_llm::PrefillNames names;
    names.logits_stage = "dec.logits_raw";
    names.token_emb_stage = "dec.token_emb";
    names.audio_injected_stage = "dec.audio_injected";
    names.blocks = {{Block::first, "dec.block.0"}, {Block::mid, "dec.block.mid"}, {Block::last, "dec.block.last"}};
    names.out_before_head_stage = "dec.out_before_head";
    return names;
}

// These are printf formats. The number and order of their conversions have to stay as they are,
// since the values are supplied by the shared prefill builder.
audio_llm::PrefillTexts prefill_texts() {
    audio_llm::PrefillTexts texts;
    texts.invalid = "voxtral decoder: invalid arg (T_prompt=%d, T_enc=%d)";
    texts.split = "voxtral decoder: prefix(%d)+T_enc(%d)+suffix(%d) != T_prompt(%d)";
    texts.no_cache = "voxtral decoder: kv_cache not initialized";
    texts.too_long = "voxtral decoder: T_prompt=%d exceeds kv_cache.n_ctx=%d";
    texts.no_graph = "voxtral decoder: ggml_new_graph_custom failed";
    return texts;
}

// The prompt is a prefix, the audio tokens and a suffix, whose lengths must add up to T_prompt: 3
// + 375 + 5 needs 383.
audio_llm::PrefillShape prefill_shape(int T_prompt, int n_audio, int prefix_len, int suffix_len, bool use_flash,
                                      bool last_only) {
    return audio_llm::splice_shape(T_prompt, n_audio, prefix_len, suffix_len, use_flash, last_only);
}

PrefillGraph build_prefill_graph(ggml_context* ctx, const VoxtralWeights& w, const VoxtralHParams& h,
                                 const causal_lm::KvCache& cache, int T_prompt, int n_audio, int prefix_len,
                                 int suffix_len, bool use_flash, bool last_only) {
    return audio_llm::build_prefill(ctx, decoder_of(w, h), cache,
                                    prefill_shape(T_prompt, n_audio, prefix_len, suffix_len, use_flash, last_only),
                                    prefill_names(), prefill_texts());
}

StepGraph build_step_graph(ggml_context* ctx, const VoxtralWeights& w, const VoxtralHParams& h,
                           const causal_lm::KvCache& cache, int n_kv, bool use_flash) {
    return audio_llm::build_step(ctx, decoder_of(w, h), cache, n_kv, use_flash, "voxtral");
}

}  // namespace transcribe::voxtral

// ---- batched graphs ----

namespace transcribe::voxtral {

// Encodes several chunks in one compute by carrying them in the third dimension. It refuses to
// build without flash attention, and unlike the single-chunk graph it records no block outputs.
EncoderGraph build_encoder_graph_batched(ggml_context* ctx, const VoxtralWeights& w, const VoxtralHParams& h,
                                         int chunk_frames, int n_chunks, bool use_flash) {
    EncoderGraph g;
    if (ctx == nullptr || chunk_frames < 1 || chunk_frames % 2 != 0 || n_chunks < 1 || !use_flash) {
        log_msg(TRANSCRIBE_LOG_ERROR,
                "voxtral encoder(batched): invalid arg (n_mel_frames=%d, n_chunks=%d, use_flash=%d)", chunk_frames,
                n_chunks, use_flash ? 1 : 0);
        return g;
    }
    const int T_enc = chunk_frames / 2;
    if (T_enc != h.enc_max_source_positions) {
        log_msg(TRANSCRIBE_LOG_ERROR, "voxtral encoder(batched): T_enc=%d != max_source_positions=%d", T_enc,
                h.enc_max_source_positions);
        return g;
    }
    g.input = input(ggml_new_tensor_3d(ctx, GGML_TYPE_F32, h.enc_num_mel_bins, chunk_frames, n_chunks),
                    "enc.mel.in.batched");
    // [frames, mels, chunks] -> [D, T_enc, chunks]; the chunks never attend to each other.
    ggml_tensor* x = build_encoder_stem(ctx, w, ggml_cont(ctx, ggml_transpose(ctx, g.input)));
    attn_encoder::LayerParams params;
    params.n_heads = h.enc_n_heads;
    params.flash = true;
    params.activation = attn_encoder::Activation::gelu_erf;
    for (const VoxtralEncBlock& block : w.enc_blocks) {
        x = attn_encoder::build_layer(ctx, x, block, params);
    }
    // Not marked as an output, so its memory may be reused during the compute; read proj_out
    // instead.
    g.enc_out = conformer::layer_norm(ctx, x, w.ln_post_w, w.ln_post_b);
    const int64_t tokens = T_enc / std::max(h.proj_downsample_factor, 1);
    // Splits the projector's flat columns back into chunks: two chunks of 1500 frames at factor 4
    // come out as 750 columns and are viewed as [dec_hidden, 375, 2].
    g.proj_out = ggml_reshape_3d(ctx, build_projector(ctx, w, h, g.enc_out), h.dec_hidden, tokens, n_chunks);
    ggml_set_name(g.proj_out, "proj.out.batched");
    ggml_set_output(g.proj_out);
    g.output = g.proj_out;
    ggml_cgraph* graph = ggml_new_graph_custom(ctx, k_encoder_nodes, false);
    if (graph == nullptr) {
        log_msg(TRANSCRIBE_LOG_ERROR, "voxtral encoder(batched): ggml_new_graph_custom failed");
        return g;
    }
    ggml_build_forward_expand(graph, g.output);
    g.graph = graph;
    return g;
}

audio_llm::BatchedPrefillIO build_prefill_graph_batched(ggml_context* ctx, const VoxtralWeights& w,
                                                        const VoxtralHParams& h, const causal_lm::KvCache& cache,
                                                        int T, int max_n_audio, int n_batch, bool use_flash) {
    return audio_llm::decoder_prefill_batched(ctx, decoder_of(w, h), cache, T, max_n_audio, n_batch, use_flash,
                                              "voxtral");
}

audio_llm::BatchedStepGraph build_step_graph_batched(ggml_context* ctx, const VoxtralWeights& w,
                                                     const VoxtralHParams& h, const causal_lm::KvCache& cache,
                                                     int n_kv, int n_batch, bool use_flash) {
    return audio_llm::decoder_step_batched(ctx, decoder_of(w, h), cache, n_kv, n_batch, use_flash, "voxtral");
}

}  // namespace transcribe::voxtral
