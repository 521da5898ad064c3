// The canary_qwen graphs: the encoder (pre-encode, conformer blocks with the
// fused batch norm, the perception projection) with its host position
// table, the prefill with the audio frames spliced into the prompt, and the
// one-token step with the argmax on the device.
#include <cstdio>
#include <vector>

#include "core/debug.h"
#include "core/log.h"
#include "models/canary_qwen/canary_qwen.h"

namespace transcribe::canary_qwen {

namespace {

// Node capacity of the encoder graph, fixed when the graph is made: ggml stops the process if
// expansion needs more. At the limit of 128 encoder layers it comes to 128 nodes a layer,
// pre-encode and projection included.
constexpr int k_encoder_nodes = 16384;

// The input flag makes the ggml allocator give the tensor memory that the caller can fill before
// the graph is computed.
ggml_tensor* input(ggml_tensor* t, const char* name) {
    ggml_set_name(t, name);
    ggml_set_input(t);
    return t;
}

ggml_tensor* tap(ggml_tensor* t, const char* name) {
    ggml_set_name(t, name);
    return debug::mark_tensor_for_dump(t);
}

}  // namespace

// Supplies the values for the "pos_emb.in" input. The width comes before the frame count here,
// while fill_rel_pos_table takes them the other way round; both are int32_t, so a swap would
// compile.
void build_relpos_emb_host(std::vector<float>& table, std::vector<float>& freq, int32_t d, int32_t T_enc) {
    conformer::fill_rel_pos_table(T_enc, d, table, freq);
}

// Success is told by the graph field alone: an early return leaves it null, though mel_in and some
// of the taps may already be set.
EncoderGraph build_encoder_graph(ggml_context* ctx, const CanaryQwenWeights& w, const CanaryQwenHParams& h,
                                 int32_t n_mel_frames, int32_t kv_type, bool use_flash, const char* backend_name) {
    EncoderGraph r;
    // The pre-encode and the blocks below share these two convolution choices.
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
    // The frame count is ne[0], so time varies fastest: the value of bin m at frame t sits at
    // index m * n_mel_frames + t.
    r.mel_in = input(ggml_new_tensor_2d(ctx, GGML_TYPE_F32, n_mel_frames, h.num_mels), "mel.in");
    ggml_tensor* mel4 = ggml_reshape_4d(ctx, r.mel_in, n_mel_frames, h.num_mels, 1, 1);
    ggml_tensor* x = conformer::build_pre_encode(ctx, w.pre_encode, mel4, policy, "enc.pre_encode", "canary_qwen");
    if (x == nullptr) return r;
    r.pre_encode_out = tap(x, "enc.pre_encode.out");
    // The frame count after subsampling is read off the tensor, so the position table cannot
    // disagree with what the pre-encode produced.
    const int64_t T = x->ne[1];

    const size_t n_blocks = w.enc_blocks.size();
    if (n_blocks > 0) {
        // One row per relative offset: 100 frames have offsets from -99 to 99, hence 199 rows.
        r.pos_emb = input(ggml_new_tensor_2d(ctx, GGML_TYPE_F32, h.enc_d_model, 2 * T - 1), "pos_emb.in");
        conformer::BlockParams params;
        params.d_model = h.enc_d_model;
        params.n_head = h.enc_n_heads;
        params.conv_kernel = h.enc_conv_kernel;
        params.flash_kv_type = kv_type;
        params.use_flash = use_flash ? 1 : 0;
        params.direct_pw = policy.direct_pw;
        params.direct_dw = policy.direct_dw;
        // With 32 blocks mid is 16 and last is 31. The subtraction is unsigned and relies on the
        // n_blocks > 0 test above.
        const size_t mid = n_blocks / 2, last = n_blocks - 1;
        char name[GGML_MAX_NAME];
        for (size_t i = 0; i < n_blocks; ++i) {
            x = conformer::build_conformer_block(ctx, x, r.pos_emb, w.enc_blocks[i].view(), params);
            if (x == nullptr) return r;
            if (i == 0) r.block0_out = tap(x, "enc.block.0.out");
            // Block 0 has its own tap, so a one-block encoder leaves the mid and last fields null.
            // With two blocks mid and last are both 1, which is why the tests below are
            // independent and fill both fields.
            if (i >= 1 && (i == mid || i == last)) {
                std::snprintf(name, sizeof(name), "enc.block.%zu.out", i);
                if (i == mid) r.mid_block_out = tap(x, name);
                if (i == last) r.last_block_out = tap(x, name);
            }
        }
    }
    // The transpose is only a view with swapped strides; ggml_cont writes it out contiguously. x
    // keeps its [d, T_enc] layout, which the projection needs.
    r.enc_final = tap(ggml_cont(ctx, ggml_transpose(ctx, x)), "enc.final");
    // ggml_mul_mat contracts over ne[0], the width d, so each frame becomes one column of P
    // values; the bias, when there is one, is broadcast over the frames.
    ggml_tensor* proj = ggml_mul_mat(ctx, w.proj_w, x);
    if (w.proj_b != nullptr) proj = ggml_add(ctx, proj, w.proj_b);
    r.output = tap(proj, "perception.proj.out");
    // Keeps the allocator from reusing this memory for later nodes, so the frames can still be
    // read after the compute.
    ggml_set_output(r.output);
    r.graph = ggml_new_graph_custom(ctx, k_encoder_nodes, false);
    if (r.graph == nullptr) {
        log_msg(TRANSCRIBE_LOG_ERROR, "canary_qwen encoder: ggml_new_graph_custom failed");
        return r;
    }
    ggml_build_forward_expand(r.graph, r.output);
    // enc_final is a side branch that the projection does not depend on, so without its own
    // expansion it would never be computed. It also comes after the projection, so the result has
    // to be taken from r.output and not from the graph's last node.
    ggml_build_forward_expand(r.graph, r.enc_final);
    return r;
}

audio_llm::PrefillNames prefill_names() {
    using Block = audio_llm::PrefillNames::Block;
    audio_llm::PrefillNames names;
    names.audio_input = "dec.audio_in";
    names.logits = "dec.logits_raw.gen0";
    names.logits_stage = "decoder.logits.gen0";
    names.audio_injected_stage = "decoder.audio_injected";
    names.blocks = {{Block::first, "decoder.block0"}, {Block::mid, "decoder.block_mid"},
                    {Block::last, "decoder.block_last"}};
    names.distinct_blocks = true;
    names.out_before_head_stage = "decoder.out_before_head";
    return names;
}

// These are printf formats whose arguments the shared builder supplies, so the number, order and
// type of the specifiers must stay as they are.
audio_llm::PrefillTexts prefill_texts() {
    audio_llm::PrefillTexts texts;
    texts.invalid = "canary_qwen decoder: invalid arg (T_prompt=%d, T_audio=%d)";
    texts.split = "canary_qwen decoder: prefix_len(%d) + T_audio(%d) + suffix_len(%d) != T_prompt(%d)";
    texts.no_cache = "canary_qwen decoder: kv_cache not initialized";
    texts.too_long = "canary_qwen decoder: T_prompt=%d exceeds kv_cache.n_ctx=%d";
    texts.no_graph = "canary_qwen decoder: ggml_new_graph_custom failed";
    return texts;
}

audio_llm::PrefillShape prefill_shape(int32_t T_prompt, int32_t T_audio, int32_t prefix_len, int32_t suffix_len,
                                      bool use_flash, bool last_only) {
    audio_llm::PrefillShape shape =
        audio_llm::splice_shape(T_prompt, T_audio, prefix_len, suffix_len, use_flash, last_only);
    // Accepts T_audio of 0, where the prompt is the prefix followed directly by the suffix and
    // there is no "dec.audio_in" tensor to fill.
    shape.allow_no_audio = true;
    return shape;
}

// Shares decoder_of and the cache with build_step_graph, so the steps continue from the keys and
// values this graph stores; it has to be computed before the first step.
PrefillGraph build_prefill_graph(ggml_context* ctx, const CanaryQwenWeights& w, const CanaryQwenHParams& h,
                                 const causal_lm::KvCache& cache, int32_t T_prompt, int32_t T_audio,
                                 int32_t prefix_len, int32_t suffix_len, bool use_flash, bool last_only) {
    return audio_llm::build_prefill(ctx, decoder_of(w, h), cache,
                                    prefill_shape(T_prompt, T_audio, prefix_len, suffix_len, use_flash, last_only),
                                    prefill_names(), prefill_texts());
}

StepGraph build_step_graph(ggml_context* ctx, const CanaryQwenWeights& w, const CanaryQwenHParams& h,
                           const causal_lm::KvCache& cache, int32_t max_n_kv, bool use_flash) {
    return audio_llm::build_step(ctx, decoder_of(w, h), cache, max_n_kv, use_flash, "canary_qwen");
}

// A single T and max_audio cover all B rows, in place of the prefix, audio and suffix lengths of
// the single-row prefill, so neither prefill_shape nor prefill_texts applies here.
audio_llm::BatchedPrefillIO build_prefill_graph_batched(ggml_context* ctx, const CanaryQwenWeights& w,
                                                        const CanaryQwenHParams& h, const causal_lm::KvCache& cache,
                                                        int32_t T, int32_t max_audio, int32_t B, bool use_flash) {
    return audio_llm::decoder_prefill_batched(ctx, decoder_of(w, h), cache, T, max_audio, B, use_flash,
                                              "canary_qwen");
}

// B and the cache have to be those of the batched prefill, since each row continues from its own
// cached positions.
audio_llm::BatchedStepGraph build_step_graph_batched(ggml_context* ctx, const CanaryQwenWeights& w,
                                                     const CanaryQwenHParams& h, const causal_lm::KvCache& cache,
                                                     int32_t n_ctx, int32_t B, bool use_flash) {
    return audio_llm::decoder_step_batched(ctx, decoder_of(w, h), cache, n_ctx, B, use_flash, "canary_qwen");
}

}  // namespace transcribe::canary_qwen
