#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "core/debug.h"
#include "core/log.h"
#include "models/sensevoice/sensevoice.h"

namespace transcribe::sensevoice {

namespace {
ggml_tensor* tap(SenseVoiceEncoderGraph& g, ggml_tensor* t, const char* name, const char* stage) {
    ggml_set_name(t, name);
    debug::mark_tensor_for_dump(t);
    g.taps.push_back({t, stage});
    return t;
}

// Runs a stack of blocks, tapping the first, middle and last outputs.
ggml_tensor* block_stack(ggml_context* ctx, SenseVoiceEncoderGraph& g, ggml_tensor* x,
                         const std::vector<SenseVoiceBlock>& blocks, const sanm::SanmBlockParams& params,
                         const char* name_format, const char* first_stage, const char* mid_stage,
                         const char* last_stage) {
    const int n = static_cast<int>(blocks.size());
    for (int i = 0; i < n; ++i) {
        x = sanm::sanm_block_residual(ctx, x, blocks[static_cast<size_t>(i)].view(), params);
        const char* stage = nullptr;
        if (i == 0) {
            stage = first_stage;
        } else if (n >= 2 && i == n / 2) {
            stage = mid_stage;
        } else if (n >= 2 && i == n - 1) {
            stage = last_stage;
        }
        if (stage == nullptr) continue;
        char name[GGML_MAX_NAME];
        std::snprintf(name, sizeof(name), name_format, i);
        tap(g, x, name, stage);
    }
    return x;
}

// Four floats in one register (a compiler vector type: plain arithmetic
// runs on all four lanes).
using f32x4 = float __attribute__((vector_size(16)));
using i32x4 = int32_t __attribute__((vector_size(16)));

// e^x for x <= 0, four at a time in single precision: 2^n e^r with
// |r| <= ln2 / 2 and the classic degree-6 polynomial (relative error below
// 1e-7). Arguments below -87 count as e^-87: beside the row maximum's 1 they
// add nothing.
f32x4 exp_nonpositive(f32x4 x) {
    const f32x4 floor_arg = f32x4{} - 87.0f;
    x = x > floor_arg ? x : floor_arg;
    const f32x4 k_round = f32x4{} + 12582912.0f;  // 1.5 * 2^23: adding it rounds to an integer
    f32x4 n = x * 1.44269504088896341f + k_round;
    n -= k_round;
    f32x4 r = x - n * 0.693359375f;  // ln 2 in two parts
    r += n * 2.12194440e-4f;
    f32x4 p = f32x4{} + 1.9875691500e-4f;
    p = p * r + 1.3981999507e-3f;
    p = p * r + 8.3334519073e-3f;
    p = p * r + 4.1665795894e-2f;
    p = p * r + 1.6666665459e-1f;
    p = p * r + 5.0000001201e-1f;
    p = p * (r * r) + r + 1.0f;
    const i32x4 bits = (__builtin_convertvector(n, i32x4) + 127) * (1 << 23);
    f32x4 scale;
    std::memcpy(&scale, &bits, sizeof scale);
    return p * scale;
}

// Sum of e^(row[v] - top) over n values; lanes are moved to double every
// block so that long rows keep their precision.
double row_exp_sum(const float* row, int64_t n, float top) {
    constexpr int64_t k_block = 256;
    double sum = 0.0;
    int64_t i = 0;
    while (i + 4 <= n) {
        f32x4 part = {};
        for (const int64_t end = std::min(n - n % 4, i + k_block); i < end; i += 4) {
            f32x4 x;
            std::memcpy(&x, row + i, sizeof x);
            part += exp_nonpositive(x - top);
        }
        sum += static_cast<double>(part[0]) + part[1] + part[2] + part[3];
    }
    for (; i < n; ++i) sum += exp_nonpositive(f32x4{} + (row[i] - top))[0];
    return sum;
}

// Per frame of logits [n_vocab, T, B]: the arg-max id (the lowest on ties) and
// its log-probability, max - log-sum-exp, into [2, T, B]. Rows are split in
// contiguous ranges over the threads.
void frame_best_op(ggml_tensor* dst, int ith, int nth, void*) {
    const ggml_tensor* logits = dst->src[0];
    const int64_t n_vocab = logits->ne[0], frames = logits->ne[1];
    const int64_t rows = frames * logits->ne[2];
    const int64_t per_thread = (rows + nth - 1) / nth;
    const int64_t first = per_thread * ith, last = std::min(rows, first + per_thread);
    for (int64_t r = first; r < last; ++r) {
        const int64_t t = r % frames, b = r / frames;
        const auto* row = reinterpret_cast<const float*>(static_cast<const char*>(logits->data) +
                                                         t * logits->nb[1] + b * logits->nb[2]);
        const int32_t best = row_argmax(row, static_cast<int32_t>(n_vocab));
        const double sum = row_exp_sum(row, n_vocab, row[best]);
        auto* out = reinterpret_cast<float*>(static_cast<char*>(dst->data) + t * dst->nb[1] + b * dst->nb[2]);
        out[0] = static_cast<float>(best);  // exact: vocabularies stay below 2^24
        out[1] = static_cast<float>(-std::log(sum));
    }
}

ggml_tensor* matmul(ggml_context* ctx, ggml_tensor* w, ggml_tensor* x) {
    ggml_tensor* y = ggml_mul_mat(ctx, w, x);
    if (w->type == GGML_TYPE_F16) ggml_mul_mat_set_prec(y, GGML_PREC_F32);
    return y;
}
}  // namespace

ggml_tensor* ctc_frame_best(ggml_context* ctx, ggml_tensor* logits) {
    ggml_tensor* args[] = {logits};
    return ggml_custom_4d(ctx, GGML_TYPE_F32, k_frame_best_width, logits->ne[1], logits->ne[2], 1, args, 1,
                          frame_best_op, GGML_N_TASKS_MAX, nullptr);
}

SenseVoiceEncoderGraph build_encoder_graph(ggml_context* ctx, const SenseVoiceWeights& w, const SenseVoiceHParams& h,
                                           int T, int B, bool masked) {
    SenseVoiceEncoderGraph g;
    if (T <= 0 || B <= 0 || ctx == nullptr) {
        log_msg(TRANSCRIBE_LOG_ERROR, "sensevoice encoder: invalid arg (ctx=%p, n_lfr_frames=%d, n_batch=%d)",
                static_cast<void*>(ctx), T, B);
        return g;
    }
    const int T4 = T + k_query_frames;
    g.full_log_probs = debug::enabled();
    sanm::SanmBlockParams params;
    params.n_head = h.n_heads;
    params.n_feat = h.d_model;
    params.kernel_size = h.kernel_size;
    params.use_flash = true;

    g.input = ggml_new_tensor_3d(ctx, GGML_TYPE_F32, h.d_input, T, B);
    ggml_set_name(g.input, "frontend.in");
    ggml_set_input(g.input);
    tap(g, g.input, "frontend.fbank.lfr.cmvn.out", "frontend.lfr.cmvn");
    if (masked && B >= 2) {
        g.attn_pad_mask = ggml_new_tensor_4d(ctx, GGML_TYPE_F32, T4, 1, 1, B);
        ggml_set_name(g.attn_pad_mask, "batch.attn_pad_mask");
        ggml_set_input(g.attn_pad_mask);
        g.conv_pad_mask = ggml_new_tensor_3d(ctx, GGML_TYPE_F32, 1, T4, B);
        ggml_set_name(g.conv_pad_mask, "batch.conv_pad_mask");
        ggml_set_input(g.conv_pad_mask);
        params.attn_mask = g.attn_pad_mask;
        params.fsmn_mask = g.conv_pad_mask;
        params.use_flash = false;
    }
    g.lid_idx = ggml_new_tensor_1d(ctx, GGML_TYPE_I32, 1);
    ggml_set_name(g.lid_idx, "prefix.lid_idx");
    ggml_set_input(g.lid_idx);
    g.event_emo_idx = ggml_new_tensor_1d(ctx, GGML_TYPE_I32, 2);
    ggml_set_name(g.event_emo_idx, "prefix.event_emo_idx");
    ggml_set_input(g.event_emo_idx);
    g.textnorm_idx = ggml_new_tensor_1d(ctx, GGML_TYPE_I32, 1);
    ggml_set_name(g.textnorm_idx, "prefix.textnorm_idx");
    ggml_set_input(g.textnorm_idx);
    g.pe_in = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, h.d_input, T4);
    ggml_set_name(g.pe_in, "pe.in");
    ggml_set_input(g.pe_in);

    ggml_tensor* lid = tap(g, ggml_get_rows(ctx, w.embed, g.lid_idx), "enc.prefix.lid_emb", "encoder.prefix.lid");
    ggml_tensor* event_emo = tap(g, ggml_get_rows(ctx, w.embed, g.event_emo_idx), "enc.prefix.event_emo_emb",
                                 "encoder.prefix.event_emo");
    ggml_tensor* textnorm =
        tap(g, ggml_get_rows(ctx, w.embed, g.textnorm_idx), "enc.prefix.textnorm_emb", "encoder.prefix.textnorm");

    ggml_tensor* x = nullptr;
    if (B == 1) {
        ggml_tensor* features = ggml_reshape_2d(ctx, g.input, h.d_input, T);
        x = ggml_concat(ctx, ggml_concat(ctx, lid, event_emo, 1), ggml_concat(ctx, textnorm, features, 1), 1);
        x = ggml_reshape_3d(ctx, x, h.d_input, T4, 1);
    } else {
        ggml_tensor* queries = ggml_concat(ctx, ggml_concat(ctx, lid, event_emo, 1), textnorm, 1);
        queries = ggml_reshape_3d(ctx, queries, h.d_input, k_query_frames, 1);
        ggml_tensor* shape = ggml_new_tensor_3d(ctx, GGML_TYPE_F32, h.d_input, k_query_frames, B);
        x = ggml_concat(ctx, ggml_repeat(ctx, queries, shape), g.input, 1);
    }
    tap(g, x, "enc.input.with_prefix", "encoder.input.with_prefix");

    x = ggml_scale(ctx, x, std::sqrt(static_cast<float>(h.d_model)));
    x = tap(g, ggml_add(ctx, x, g.pe_in), "enc.embed.out", "encoder.embed.pos_added");

    x = tap(g, sanm::sanm_block_projection(ctx, x, w.encoders0.view(), params), "enc.encoders0.0.out",
            "encoder.encoders0.0");
    x = block_stack(ctx, g, x, w.encoders, params, "enc.encoders.%d.out", "encoder.encoders.0",
                    "encoder.encoders.mid", "encoder.encoders.last");
    x = tap(g, sanm::sv_layer_norm(ctx, x, w.after_norm_w, w.after_norm_b), "enc.after_norm.out",
            "encoder.after_norm");
    x = block_stack(ctx, g, x, w.tp_encoders, params, "enc.tp_encoders.%d.out", "encoder.tp_encoders.0",
                    "encoder.tp_encoders.mid", "encoder.tp_encoders.last");
    x = tap(g, sanm::sv_layer_norm(ctx, x, w.tp_norm_w, w.tp_norm_b), "enc.tp_norm.out", "encoder.tp_norm");

    ggml_tensor* logits = tap(g, ggml_add(ctx, matmul(ctx, w.ctc_head_w, x), w.ctc_head_b), "ctc.logits.raw",
                              "ctc.logits.raw");
    // The full log-probabilities are computed only for the dumps; greedy
    // decoding reads the per-frame best from the graph.
    g.output = tap(g, ggml_log(ctx, ggml_soft_max(ctx, logits)), "ctc.log_probs", "ctc.log_probs");
    g.frame_best = ctc_frame_best(ctx, logits);
    ggml_set_name(g.frame_best, "ctc.frame_best");
    ggml_set_output(g.frame_best);

    g.graph = ggml_new_graph_custom(ctx, 8192, false);
    if (g.graph == nullptr) {
        log_msg(TRANSCRIBE_LOG_ERROR, "sensevoice encoder: ggml_new_graph_custom failed");
        return g;
    }
    ggml_build_forward_expand(g.graph, g.frame_best);
    if (g.full_log_probs) {
        ggml_set_output(g.output);
        ggml_build_forward_expand(g.graph, g.output);
    }
    return g;
}

}  // namespace transcribe::sensevoice
