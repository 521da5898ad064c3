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
    // A view's data stays only while its source is kept.
    if (t->view_src != nullptr) debug::mark_tensor_for_dump(t->view_src);
    g.taps.push_back({t, stage});
    return t;
}

// Runs a stack of blocks from x, tapping the first, middle and last outputs.
// x_norm is x's layer norm by the weights that come next (the first block's
// attention norm, or the closing norm when there is no block); each block's
// last sum also gives the next one's, and the last block's the closing norm
// (close_w, close_b), which is returned.
ggml_tensor* block_stack(ggml_context* ctx, SenseVoiceEncoderGraph& g, ggml_tensor* x, ggml_tensor* x_norm,
                         const std::vector<SenseVoiceBlock>& blocks, const sanm::SanmBlockParams& params,
                         ggml_tensor* close_w, ggml_tensor* close_b, const char* name_format, const char* first_stage,
                         const char* mid_stage, const char* last_stage) {
    const int n = static_cast<int>(blocks.size());
    if (n == 0) return x_norm != nullptr ? x_norm : sanm::sv_layer_norm(ctx, x, close_w, close_b);
    for (int i = 0; i < n; ++i) {
        const bool last = i == n - 1;
        ggml_tensor* next_w = last ? close_w : blocks[static_cast<size_t>(i + 1)].norm_attn_w;
        ggml_tensor* next_b = last ? close_b : blocks[static_cast<size_t>(i + 1)].norm_attn_b;
        const sanm::SanmBlockOut out =
            sanm::sanm_block(ctx, x, x_norm, blocks[static_cast<size_t>(i)].view(), params, true, next_w, next_b);
        x = out.out;
        x_norm = out.out_norm;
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
    return x_norm;
}

// Sixteen floats as one compiler vector: plain arithmetic runs on all
// lanes, in as many registers as the CPU's width needs.
using f32x16 = float __attribute__((vector_size(64)));
using i32x16 = int32_t __attribute__((vector_size(64)));
constexpr int64_t k_exp_lanes = 16;

// x = e^x for x <= 0, sixteen at a time in single precision: 2^n e^r with
// |r| <= ln2 / 2 and the classic degree-6 polynomial (relative error below
// 1e-7). Arguments below -87 count as e^-87: beside the row maximum's 1 they
// add nothing. (In place: a 64-byte vector passed by value would change
// the calling convention between the CPU variants.)
inline void exp_nonpositive(f32x16& x) {
    const f32x16 floor_arg = f32x16{} - 87.0f;
    x = x > floor_arg ? x : floor_arg;
    const f32x16 k_round = f32x16{} + 12582912.0f;  // 1.5 * 2^23: adding it rounds to an integer
    f32x16 n = x * 1.44269504088896341f + k_round;
    n -= k_round;
    f32x16 r = x - n * 0.693359375f;  // ln 2 in two parts
    r += n * 2.12194440e-4f;
    f32x16 p = f32x16{} + 1.9875691500e-4f;
    p = p * r + 1.3981999507e-3f;
    p = p * r + 8.3334519073e-3f;
    p = p * r + 4.1665795894e-2f;
    p = p * r + 1.6666665459e-1f;
    p = p * r + 5.0000001201e-1f;
    p = p * (r * r) + r + 1.0f;
    const i32x16 bits = (__builtin_convertvector(n, i32x16) + 127) * (1 << 23);
    f32x16 scale;
    std::memcpy(&scale, &bits, sizeof scale);
    x = p * scale;
}

// Sum of e^(row[v] - top) over n values; lanes are moved to double every
// block so that long rows keep their precision.
SANM_ROW_KERNEL double row_exp_sum(const float* row, int64_t n, float top) {
    constexpr int64_t k_block = 256;
    double sum = 0.0;
    int64_t i = 0;
    while (i + k_exp_lanes <= n) {
        f32x16 part = {};
        for (const int64_t end = std::min(n - n % k_exp_lanes, i + k_block); i < end; i += k_exp_lanes) {
            f32x16 x;
            std::memcpy(&x, row + i, sizeof x);
            x -= top;
            exp_nonpositive(x);
            part += x;
        }
        double block = 0.0;
        for (int k = 0; k < k_exp_lanes; ++k) block += part[k];
        sum += block;
    }
    for (; i < n; ++i) {
        f32x16 x = f32x16{} + (row[i] - top);
        exp_nonpositive(x);
        sum += x[0];
    }
    return sum;
}

SANM_ROW_KERNEL void add_row(float* __restrict out, const float* __restrict a, const float* __restrict b, int64_t n) {
    for (int64_t i = 0; i < n; ++i) out[i] = a[i] + b[i];
}

// Per frame of logits [n_vocab, T, B] (plus the bias [n_vocab] when given):
// the arg-max id (the lowest on ties) and its log-probability, max -
// log-sum-exp, into [2, T, B]. Rows are split in contiguous ranges over the
// threads.
void frame_best_op(ggml_tensor* dst, int ith, int nth, void*) {
    const ggml_tensor* logits = dst->src[0];
    const ggml_tensor* bias = dst->src[1];
    const int64_t n_vocab = logits->ne[0], frames = logits->ne[1];
    const int64_t rows = frames * logits->ne[2];
    const int64_t per_thread = (rows + nth - 1) / nth;
    const int64_t first = per_thread * ith, last = std::min(rows, first + per_thread);
    if (first >= last) return;
    std::vector<float> with_bias(bias != nullptr ? static_cast<size_t>(n_vocab) : 0);
    for (int64_t r = first; r < last; ++r) {
        const int64_t t = r % frames, b = r / frames;
        const auto* row = reinterpret_cast<const float*>(static_cast<const char*>(logits->data) + t * logits->nb[1] +
                                                         b * logits->nb[2]);
        if (bias != nullptr) {
            add_row(with_bias.data(), row, static_cast<const float*>(bias->data), n_vocab);
            row = with_bias.data();
        }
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

ggml_tensor* ctc_frame_best(ggml_context* ctx, ggml_tensor* logits, ggml_tensor* bias) {
    ggml_tensor* args[] = {logits, bias};
    return ggml_custom_4d(ctx, GGML_TYPE_F32, k_frame_best_width, logits->ne[1], logits->ne[2], 1, args,
                          bias != nullptr ? 2 : 1, frame_best_op, GGML_N_TASKS_MAX, nullptr);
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

    // Each block's closing sum also computes the layer norm that follows it.
    const bool no_blocks = w.encoders.empty();
    const sanm::SanmBlockOut first = sanm::sanm_block(ctx, x, nullptr, w.encoders0.view(), params, false,
                                                      no_blocks ? w.after_norm_w : w.encoders[0].norm_attn_w,
                                                      no_blocks ? w.after_norm_b : w.encoders[0].norm_attn_b);
    tap(g, first.out, "enc.encoders0.0.out", "encoder.encoders0.0");
    x = block_stack(ctx, g, first.out, first.out_norm, w.encoders, params, w.after_norm_w, w.after_norm_b,
                    "enc.encoders.%d.out", "encoder.encoders.0", "encoder.encoders.mid", "encoder.encoders.last");
    tap(g, x, "enc.after_norm.out", "encoder.after_norm");
    x = block_stack(ctx, g, x, nullptr, w.tp_encoders, params, w.tp_norm_w, w.tp_norm_b, "enc.tp_encoders.%d.out",
                    "encoder.tp_encoders.0", "encoder.tp_encoders.mid", "encoder.tp_encoders.last");
    tap(g, x, "enc.tp_norm.out", "encoder.tp_norm");

    // The head's bias is added inside the per-frame best; the logits with it
    // and the full log-probabilities are built only for the dumps.
    ggml_tensor* product = matmul(ctx, w.ctc_head_w, x);
    ggml_tensor* logits = tap(g, ggml_add(ctx, product, w.ctc_head_b), "ctc.logits.raw", "ctc.logits.raw");
    g.output = tap(g, ggml_log(ctx, ggml_soft_max(ctx, logits)), "ctc.log_probs", "ctc.log_probs");
    g.frame_best = ctc_frame_best(ctx, product, w.ctc_head_b);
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
