#include "models/granite/block_attn.h"

#include <limits>

#include "core/blocks/conformer.h"
#include "core/log.h"

namespace transcribe::granite_conformer {

ggml_tensor* shaw_block_attn(ggml_context* ctx, ggml_tensor* x, ggml_tensor* zero_pad, ggml_tensor* dists,
                             ggml_tensor* mask, const ShawAttnWeights& w, int n_heads, int head_dim, int block,
                             int n_blocks, int T_enc, float eps) {
    const int64_t H = n_heads, D = head_dim, HD = H * D, B = x->ne[2];
    const int64_t T_pad = int64_t(n_blocks) * block, NB = int64_t(n_blocks) * B;

    ggml_tensor* y = ggml_mul(ctx, ggml_norm(ctx, x, eps), w.norm_w);
    if (w.norm_b != nullptr) y = ggml_add(ctx, y, w.norm_b);
    if (T_enc < T_pad) {
        if (zero_pad == nullptr) {
            log_msg(TRANSCRIBE_LOG_ERROR, "granite_conformer::shaw_block_attn: zero_pad is null but T_pad > T_enc");
            return nullptr;
        }
        y = ggml_concat(ctx, y, zero_pad, 1);
    }

    ggml_tensor* q = ggml_mul_mat(ctx, w.q_w, y);    // [HD, T_pad, B]
    ggml_tensor* kv = ggml_mul_mat(ctx, w.kv_w, y);  // [2 HD, T_pad, B]
    ggml_tensor* k = ggml_cont(ctx, ggml_view_3d(ctx, kv, HD, T_pad, B, kv->nb[1], kv->nb[2], 0));
    ggml_tensor* v = ggml_cont(ctx, ggml_view_3d(ctx, kv, HD, T_pad, B, kv->nb[1], kv->nb[2], HD * kv->nb[0]));

    // Every (head, block) pair becomes one batch entry: [D, block, H, NB].
    ggml_tensor* q_heads = ggml_reshape_4d(ctx, q, D, H, block, NB);  // [D, H, block(i), NB]
    auto per_block = [&](ggml_tensor* t) {
        return ggml_cont(ctx, ggml_permute(ctx, ggml_reshape_4d(ctx, t, D, H, block, NB), 0, 2, 1, 3));
    };
    ggml_tensor* qb = per_block(q);
    ggml_tensor* kb = per_block(k);
    ggml_tensor* vb = per_block(v);

    // rel(j, i, h) = q(h, i) . E[d(i, j)], one product per query row i.
    ggml_tensor* emb = ggml_get_rows(ctx, w.rel_emb, ggml_reshape_1d(ctx, dists, int64_t(block) * block));
    emb = ggml_reshape_3d(ctx, emb, D, block, block);                                // [D, block(j), block(i)]
    ggml_tensor* rel = ggml_mul_mat(ctx, emb, q_heads);                              // [block(j), H, block(i), NB]
    rel = ggml_cont(ctx, ggml_permute(ctx, rel, 0, 2, 1, 3));                        // [block(j), block(i), H, NB]

    // The mask is 0 or -inf, so adding it before the 1/sqrt(D) scale equals adding it after.
    ggml_tensor* bias = ggml_add(ctx, rel, ggml_reshape_4d(ctx, mask, block, block, 1, NB));
    ggml_tensor* out = conformer::attend_heads(ctx, qb, kb, vb, bias, false);  // [HD, block, NB]
    out = ggml_reshape_3d(ctx, out, HD, T_pad, B);
    if (T_enc < T_pad) out = ggml_cont(ctx, ggml_view_3d(ctx, out, HD, T_enc, B, out->nb[1], out->nb[2], 0));

    ggml_tensor* result = ggml_mul_mat(ctx, w.out_w, out);
    if (w.out_b != nullptr) result = ggml_add(ctx, result, w.out_b);
    return result;
}

}  // namespace transcribe::granite_conformer

namespace transcribe::granite {

std::vector<int32_t> precompute_attention_dists(int block, int max_pos_emb) {
    if (block <= 0) return {};
    std::vector<int32_t> dists(size_t(block) * size_t(block));
    for (int i = 0; i < block; ++i) {
        for (int j = 0; j < block; ++j) dists[size_t(i) * size_t(block) + size_t(j)] = max_pos_emb + i - j;
    }
    return dists;
}

std::vector<float> precompute_last_block_mask(int block, int last_len) {
    if (block <= 0) return {};
    std::vector<float> mask(size_t(block) * size_t(block), 0.0f);
    if (last_len <= 0 || last_len >= block) return mask;
    for (int i = 0; i < block; ++i) {
        for (int j = last_len; j < block; ++j) {
            mask[size_t(i) * size_t(block) + size_t(j)] = -std::numeric_limits<float>::infinity();
        }
    }
    return mask;
}

}  // namespace transcribe::granite
