// The qwen3_asr graphs: encoder timing and chunk packing, the split-half
// sinusoid table, the convolution stem and encoder blocks, the prefill with
// the audio splice and the one-token step graph.
#include <cmath>
#include <cstdio>
#include <cstring>

#include "core/blocks/attn_encoder.h"
#include "core/blocks/conformer.h"
#include "core/debug.h"
#include "core/log.h"
#include "models/qwen3_asr/qwen3_asr.h"

namespace transcribe::qwen3_asr {

namespace {

// Builds the ggml graphs that turn mel frames into audio embeddings and feed them to the decoder.
// compute_encoder_timing fixes the chunk sizes that pack_mel_chunks, the position table and the
// encoder graph all have to agree on. The encoder convolves chunks as independent items, joins
// their tokens into one sequence for the attention blocks and projects the result to the output
// width. The decoder builders check or describe their inputs and hand over to the shared audio_llm
// code, with the weights described by decoder_of. Graph inputs are only declared here, so their
// data has to be written before a graph is computed.
constexpr int k_encoder_nodes = 8192;

// Output length of a stride-2 convolution of kernel 3 padded by one.
int32_t halve(int32_t n) { return (n + 1) / 2; }

// Names a stage and passes it to the debug dump. Callers keep the returned tensor, not the
// argument, as the stage.
ggml_tensor* named(ggml_tensor* t, const char* name) {
    ggml_set_name(t, name);
    return debug::mark_tensor_for_dump(t);
}

// Marks the tensor as a graph input, so the ggml allocator gives it storage that can be filled
// after allocation and before compute.
ggml_tensor* input(ggml_tensor* t, const char* name) {
    ggml_set_name(t, name);
    ggml_set_input(t);
    return t;
}

// ggml_mul_mat takes the weight first and contracts over ne[0], so w is [in, out] and x is [in,
// ...].
ggml_tensor* linear(ggml_context* ctx, ggml_tensor* x, ggml_tensor* w, ggml_tensor* b) {
    return ggml_add(ctx, ggml_mul_mat(ctx, w, x), b);
}

// One stem convolution over (time, band) of every chunk, bias, GELU.
ggml_tensor* conv_stage(ggml_context* ctx, ggml_tensor* x, ggml_tensor* w, ggml_tensor* b) {
    // The kernel comes before the data in ggml_conv_2d; the pairs are stride 2, padding 1 and
    // dilation 1, which gives each axis the length that halve computes for a kernel of 3.
    ggml_tensor* y = ggml_conv_2d(ctx, w, x, 2, 2, 1, 1, 1, 1);
    // The bias has one value per channel; as [1, 1, C, 1] it broadcasts over time, band and item.
    y = ggml_add(ctx, y, ggml_reshape_4d(ctx, b, 1, 1, b->ne[0], 1));
    return ggml_gelu_erf(ctx, y);
}

// The convolution stem of every chunk item of mel [chunk_frames, mels, 1,
// items] and conv_out: [D, per_chunk, items] named "enc.subsample.out"; null
// after an error log when the stem's width is not per_chunk.
ggml_tensor* build_stem(ggml_context* ctx, const QwenAsrWeights& w, ggml_tensor* mel, int32_t per_chunk, int64_t items,
                        bool batched) {
    ggml_tensor* x = conv_stage(ctx, mel, w.conv0_w, w.conv0_b);
    x = conv_stage(ctx, x, w.conv1_w, w.conv1_b);
    x = conv_stage(ctx, x, w.conv2_w, w.conv2_b);  // [W, F3, C, items]
    // The timing code predicts this width by arithmetic alone. A mismatch would break the position
    // add and the token counts that follow, so it is caught while the graph is being built.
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
    // Permute only changes strides, and the reshape below needs contiguous memory, hence the copy.
    // Band becomes the fastest axis, then channel, the order in which conv_out's C * F3 inputs are
    // laid out.
    x = ggml_cont(ctx, ggml_permute(ctx, x, 2, 0, 1, 3));  // [F3, C, W, items]
    x = ggml_reshape_3d(ctx, x, C * F3, W, items);
    return named(ggml_mul_mat(ctx, w.conv_out_w, x), "enc.subsample.out");  // [D, W, items]
}

// ln_post, proj1, GELU, proj2 of x [D, ...]; the ln_post output through *ln_post.
ggml_tensor* build_projection(ggml_context* ctx, const QwenAsrWeights& w, ggml_tensor* x, ggml_tensor** ln_post) {
    // ggml_norm only normalises over ne[0]; the learned scale and bias are applied by hand.
    x = ggml_add(ctx, ggml_mul(ctx, ggml_norm(ctx, x, 1e-5f), w.ln_post_w), w.ln_post_b);
    *ln_post = named(x, "enc.ln_post.out");
    x = ggml_gelu_erf(ctx, linear(ctx, x, w.proj1_w, w.proj1_b));
    return named(linear(ctx, x, w.proj2_w, w.proj2_b), "enc.proj.out");
}

}  // namespace

// Splits the mel into chunks of 2 * enc_n_window frames and counts the tokens each gives after the
// three stride-2 stages. With a window of 50 and 250 frames: chunks of 100, n_chunks 3, last chunk
// 50 frames, 13 tokens per full chunk, 7 for the last (50, 25, 13, 7), padded_tokens 39 and T_enc
// 33.
EncoderTiming compute_encoder_timing(int32_t n_mel_frames, const QwenAsrHParams& h) {
    EncoderTiming t;
    t.n_mel_frames = n_mel_frames;
    t.chunk_frames = 2 * h.enc_n_window;
    // With no frames or no window the remaining fields keep their initial values; leaving here
    // also avoids a division by a zero chunk length.
    if (n_mel_frames < 1 || h.enc_n_window < 1) return t;
    // Rounds up, so an exact multiple adds no empty chunk: 200 frames in chunks of 100 give 2, and
    // the last one is full.
    t.n_chunks = (n_mel_frames + t.chunk_frames - 1) / t.chunk_frames;
    t.last_chunk_frames = n_mel_frames - (t.n_chunks - 1) * t.chunk_frames;
    // The first halving of 2 * n gives n exactly, so only two are written out. For n = 50 that is
    // 25, then 13, the same as halving 100 three times.
    t.per_chunk_aftercnn = ((h.enc_n_window + 1) / 2 + 1) / 2;
    t.last_chunk_aftercnn = halve(halve(halve(t.last_chunk_frames)));
    t.padded_tokens = t.n_chunks * t.per_chunk_aftercnn;
    t.T_enc = t.last_chunk_aftercnn + (t.n_chunks - 1) * t.per_chunk_aftercnn;
    return t;
}

// Copies a band-major mel, n_frames values per band, into [chunk][band][frame] order, which is the
// memory layout of the encoder's mel_in. Here t must have been computed for the same n_frames, or
// the source offsets run past the data.
void pack_mel_chunks(const float* mel, int32_t n_mels, int32_t n_frames, const EncoderTiming& t,
                     std::vector<float>& out) {
    const size_t chunk = size_t(t.chunk_frames) * size_t(n_mels);
    // Assigning zeros also clears a reused buffer, so the unfilled tail of a short last chunk is
    // zero in every band. A null mel leaves the whole buffer zero.
    out.assign(chunk * size_t(t.n_chunks), 0.0f);
    if (mel == nullptr) return;
    for (int32_t i = 0; i < t.n_chunks; ++i) {
        const int32_t first = i * t.chunk_frames;
        const int32_t frames = i + 1 == t.n_chunks ? t.last_chunk_frames : t.chunk_frames;
        for (int32_t r = 0; r < n_mels; ++r) {
            // For 250 frames in chunks of 100, band 3 of chunk 2 is read from 3 * 250 + 200 = 950
            // and only 50 values are copied.
            const float* src = mel + size_t(r) * size_t(n_frames) + size_t(first);
            float* dst = out.data() + size_t(i) * chunk + size_t(r) * size_t(t.chunk_frames);
            std::memcpy(dst, src, size_t(frames) * sizeof(float));
        }
    }
}

// Each position is a row of channels values, sines in the first half and cosines in the second,
// which fits the [D, per_chunk] position input. Frequencies fall geometrically from 1 to 1 /
// max_timescale. With 4 channels and a scale of 10000, row 1 is sin(1), sin(0.0001), cos(1),
// cos(0.0001).
std::vector<float> build_sinusoid_pe(int32_t channels, int32_t length, float max_timescale) {
    // Negative sizes are clamped before the cast, since as size_t they would become huge. An odd
    // channel count cannot be split in halves and yields a table of zeros.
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

// Gives T_enc * T_enc zeros. In an additive attention mask zero blocks nothing, so tokens may
// attend across chunk borders. The values are 32-bit floats, while the graph's mask input is F16
// under flash attention, so they need converting before upload in that case.
std::vector<float> build_cu_seqlens_mask(const EncoderTiming& t, const QwenAsrHParams&) {
    return std::vector<float>(size_t(std::max(t.T_enc, 0)) * size_t(std::max(t.T_enc, 0)), 0.0f);
}

// The unnamed width parameter is unused; the layer takes its tensors from b. The activation is
// fixed to the erf form of GELU, in line with check_hparams accepting only "gelu".
ggml_tensor* build_enc_block(ggml_context* ctx, ggml_tensor* x, ggml_tensor* mask, const QwenAsrEncBlock& b,
                             int32_t, int32_t n_heads, bool use_flash) {
    attn_encoder::LayerParams params;
    params.n_heads = n_heads;
    params.flash = use_flash;
    params.activation = attn_encoder::Activation::gelu_erf;
    return attn_encoder::build_layer(ctx, x, b, params, mask);
}

// Builds the graph for one utterance whose chunks are the items of the fourth axis. On failure it
// logs and returns an EncoderGraph with nothing built, so callers have to test the graph before
// using it.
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
    // The element type follows the attention path, F16 for flash and F32 otherwise; whoever
    // uploads the mask must write that same type.
    g.attn_mask = input(ggml_new_tensor_2d(ctx, use_flash ? GGML_TYPE_F16 : GGML_TYPE_F32, t.T_enc, t.T_enc),
                        "enc.attn_mask.in");

    g.subsample = build_stem(ctx, w, g.mel_in, t.per_chunk_aftercnn, t.n_chunks, false);
    if (g.subsample == nullptr) return {};
    // pos_emb covers a single chunk and broadcasts over the chunk axis, so positions restart at 0
    // in each chunk.
    ggml_tensor* x = ggml_cont(ctx, ggml_add(ctx, g.subsample, g.pos_emb));
    x = ggml_reshape_2d(ctx, x, D, int64_t(t.padded_tokens));
    // Padding sits only at the end of the last chunk, so keeping the first T_enc tokens of the
    // joined sequence removes exactly that: 33 of 39 in the case of 250 frames and a window of 50.
    if (t.T_enc < t.padded_tokens) x = ggml_cont(ctx, ggml_view_2d(ctx, x, D, t.T_enc, x->nb[1], 0));
    g.pos_add = named(x, "enc.pos_add.out");

    const int n_blocks = static_cast<int>(w.enc_blocks.size());
    char name[GGML_MAX_NAME];
    for (int i = 0; i < n_blocks; ++i) {
        x = build_enc_block(ctx, x, g.attn_mask, w.enc_blocks[size_t(i)], h.enc_d_model, h.enc_n_heads, use_flash);
        // A model with a single block fills first_block only and leaves last_block unset.
        if (i == 0) {
            g.first_block = named(x, "enc.block.0.out");
        } else if (i == n_blocks - 1) {
            std::snprintf(name, sizeof(name), "enc.block.%d.out", i);
            g.last_block = named(x, name);
        }
    }
    g.output = build_projection(ctx, w, x, &g.ln_post);
    // An output's memory is not reused by later nodes, so the embeddings can still be read after
    // compute.
    ggml_set_output(g.output);

    // The first number is the graph's node capacity, which ggml does not grow; a deeper encoder or
    // more operations per block must still fit in it. The false leaves out gradients.
    g.graph = ggml_new_graph_custom(ctx, k_encoder_nodes, false);
    if (g.graph == nullptr) {
        log_msg(TRANSCRIBE_LOG_ERROR, "qwen3_asr encoder: ggml_new_graph_custom failed");
        return {};
    }
    ggml_build_forward_expand(g.graph, g.output);
    // Some of these are results of named that the main chain does not continue from, so they are
    // expanded explicitly. ggml skips nodes already in the graph, and unset stages are passed
    // over.
    for (ggml_tensor* kept : {g.subsample, g.pos_add, g.first_block, g.last_block, g.ln_post}) {
        if (kept != nullptr) ggml_build_forward_expand(g.graph, kept);
    }
    return g;
}

// Stage names for the shared prefill builder. The last decoder block has a fixed name, whereas the
// encoder's last block carries its index.
audio_llm::PrefillNames prefill_names() {
    using Block = audio_llm::PrefillNames::Block;
    audio_llm::PrefillNames names;
    names.logits_stage = "dec.logits_raw";
    names.token_emb_stage = "dec.token_emb";
    names.audio_injected_stage = "dec.audio_injected";
    names.blocks = {{Block::first, "dec.block.0"}, {Block::last, "dec.block.last"}};
    names.out_before_head_stage = "dec.out_before_head";
    return names;
}

// These are printf formats filled in by the shared builder, so the order and type of the
// placeholders are part of the contract; the two widths are 64-bit, the other values int.
audio_llm::PrefillTexts prefill_texts() {
    audio_llm::PrefillTexts texts;
    texts.invalid = "qwen3_asr decoder: invalid arg (T_prompt=%d, T_enc=%d)";
    texts.split = "qwen3_asr decoder: prefix_len(%d) + T_enc(%d) + suffix_len(%d) != T_prompt(%d)";
    texts.no_cache = "qwen3_asr decoder: kv_cache not initialized";
    texts.too_long = "qwen3_asr decoder: T_prompt=%d exceeds kv_cache.n_ctx=%d";
    texts.no_graph = "qwen3_asr decoder: ggml_new_graph_custom failed";
    texts.audio_width = "qwen3_asr decoder: audio width %lld does not fit the decoder width %lld";
    return texts;
}

// Adds the encoder's output width to the generic splice description. It has to equal the decoder
// width because audio rows take the place of token embeddings, and check_hparams enforces this at
// load.
audio_llm::PrefillShape prefill_shape(const QwenAsrHParams& h, int T_prompt, int T_enc, int prefix_len,
                                      int suffix_len, bool use_flash, bool last_only) {
    audio_llm::PrefillShape shape =
        audio_llm::splice_shape(T_prompt, T_enc, prefix_len, suffix_len, use_flash, last_only);
    shape.audio_width = h.enc_output_dim;
    return shape;
}

// The prompt is prefix, audio and suffix, so the three lengths must add up to T_prompt: 9 + 33 + 6
// needs 48. kv_seq and kv_n_seq are set separately because prefill_shape does not know them.
PrefillGraph build_prefill_graph(ggml_context* ctx, const QwenAsrWeights& w, const QwenAsrHParams& h,
                                 const causal_lm::KvCache& cache, int T_prompt, int T_enc, int prefix_len,
                                 int suffix_len, bool use_flash, bool last_only, int kv_seq, int kv_n_seq) {
    audio_llm::PrefillShape shape = prefill_shape(h, T_prompt, T_enc, prefix_len, suffix_len, use_flash, last_only);
    shape.kv_seq = kv_seq;
    shape.kv_n_seq = kv_n_seq;
    return audio_llm::build_prefill(ctx, decoder_of(w, h), cache, shape, prefill_names(), prefill_texts());
}

// Uses the same decoder description as the prefill, so both graphs run the same weights against
// the same cache.
StepGraph build_step_graph(ggml_context* ctx, const QwenAsrWeights& w, const QwenAsrHParams& h,
                           const causal_lm::KvCache& cache, int n_kv, bool use_flash) {
    return audio_llm::build_step(ctx, decoder_of(w, h), cache, n_kv, use_flash, "qwen3_asr");
}

}  // namespace transcribe::qwen3_asr

// ---- batched graphs ----

namespace transcribe::qwen3_asr {

// Encodes n_batch utterances padded to n_chunks_max chunks each. Unlike the single graph it trims
// nothing, so the output keeps padded positions, and hiding them from attention is up to the mask
// the caller supplies.
EncoderGraph build_encoder_graph_batched(ggml_context* ctx, const QwenAsrWeights& w, const QwenAsrHParams& h,
                                         int n_chunks_max, int n_batch, bool use_flash) {
    EncoderGraph g;
    if (ctx == nullptr || n_chunks_max < 1 || n_batch < 1) {
        log_msg(TRANSCRIBE_LOG_ERROR, "qwen3_asr encoder(batched): invalid arg (n_chunks_max=%d, n_batch=%d)",
                n_chunks_max, n_batch);
        return g;
    }
    // Exactly one chunk's worth of frames yields the per-chunk sizes without depending on any
    // utterance's length.
    const EncoderTiming t = compute_encoder_timing(2 * h.enc_n_window, h);  // one full chunk
    const int64_t D = h.enc_d_model;
    const int64_t L = int64_t(n_chunks_max) * t.per_chunk_aftercnn;
    // Chunks of all utterances share one item axis, as the stem treats them independently. With 3
    // chunks at most and 2 utterances there are 6 items, utterance 1 owns items 3 to 5, and L is
    // 39 at 13 tokens per chunk.
    const int64_t items = int64_t(n_chunks_max) * n_batch;
    g.mel_in = input(ggml_new_tensor_4d(ctx, GGML_TYPE_F32, t.chunk_frames, h.enc_num_mel_bins, 1, items),
                     "enc.mel_in");
    g.pos_emb = input(ggml_new_tensor_2d(ctx, GGML_TYPE_F32, D, t.per_chunk_aftercnn), "enc.pos_emb.in");
    // Each utterance has its own L x L plane, because padding differs between them; the axis of
    // size 1 broadcasts over the attention heads.
    g.attn_mask = input(ggml_new_tensor_4d(ctx, use_flash ? GGML_TYPE_F16 : GGML_TYPE_F32, L, L, 1, n_batch),
                        "enc.attn_mask.in");

    g.subsample = build_stem(ctx, w, g.mel_in, t.per_chunk_aftercnn, items, true);
    if (g.subsample == nullptr) return {};
    // Utterance u's chunks are items u × n_chunks_max ...: [D, W, chunks, n] -> [D, L, n].
    ggml_tensor* x = ggml_cont(ctx, ggml_add(ctx, g.subsample, g.pos_emb));
    // The reshape is enough to join chunks because an utterance's items lie next to each other in
    // memory; any other packing order would mix utterances.
    g.pos_add = named(ggml_reshape_3d(ctx, x, D, L, n_batch), "enc.pos_add.out");
    x = g.pos_add;
    for (size_t i = 0; i < w.enc_blocks.size(); ++i) {
        x = build_enc_block(ctx, x, g.attn_mask, w.enc_blocks[i], h.enc_d_model, h.enc_n_heads, use_flash);
        // The batched graph keeps this block without naming it for a dump, and leaves last_block
        // unset.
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

// Checks everything the shared batched prefill relies on and returns an empty result after logging
// the first failure. The null test on ctx and the size tests come before the cache is looked at.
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
    // Each utterance writes to its own cache sequence, so a cache made for another batch size is
    // refused, even a larger one.
    if (cache.k == nullptr || cache.v == nullptr || cache.n_seq != n_batch) {
        log_msg(TRANSCRIBE_LOG_ERROR, "qwen3_asr prefill(batched): kv_cache mismatch");
        return {};
    }
    // A prompt of exactly n_ctx tokens passes, although it fills every cache position.
    if (T_prompt_max > cache.n_ctx) {
        log_msg(TRANSCRIBE_LOG_ERROR, "qwen3_asr prefill(batched): T_prompt_max=%d > n_ctx=%d", T_prompt_max,
                cache.n_ctx);
        return {};
    }
    return audio_llm::decoder_prefill_batched(ctx, decoder_of(w, h), cache, T_prompt_max, T_enc_max, n_batch,
                                              use_flash, "qwen3_asr");
}

// Advances all utterances together over a window of n_kv cache positions. The guards mirror those
// of the batched prefill, so a cache accepted there is also accepted here for the same batch size.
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
    // The window may cover the whole cache but not go beyond it, as the graph's views would then
    // reach past the allocated tensors.
    if (n_kv > cache.n_ctx) {
        log_msg(TRANSCRIBE_LOG_ERROR, "qwen3_asr step(batched): max_n_kv=%d exceeds n_ctx=%d", n_kv, cache.n_ctx);
        return {};
    }
    return audio_llm::decoder_step_batched(ctx, decoder_of(w, h), cache, n_kv, n_batch, use_flash, "qwen3_asr");
}

}  // namespace transcribe::qwen3_asr
