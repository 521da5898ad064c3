// ggml's own matrix multiply on a feed-forward shape, the yardstick the
// family benchmarks set their encoder's GFLOP/s beside.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include "ggml-cpu.h"
#include "ggml.h"
#include "support/gguf_writer.h"
#include "timing.h"

namespace bench {

// Seeded random values into an allocated 2-D weight of any type.
inline void fill_weight(ggml_tensor* w, uint32_t seed) {
    const int64_t k = w->ne[0], m = w->ne[1];
    std::vector<float> values = test_support::random_values(size_t(k) * size_t(m), seed, 0.05f);
    if (w->type == GGML_TYPE_F16) {
        ggml_fp32_to_fp16_row(values.data(), static_cast<ggml_fp16_t*>(w->data), k * m);
    } else if (w->type == GGML_TYPE_F32) {
        std::memcpy(w->data, values.data(), values.size() * sizeof(float));
    } else {
        ggml_quantize_chunk(w->type, values.data(), w->data, 0, m, k, nullptr);
    }
}

// GFLOP/s of ggml's matrix products on the feed-forward shape (linear1
// [d_model x d_ff] then linear2 [d_ff x d_model], `type` weights, over n
// frames) on one persistent pool of `threads`, best of max(reps, 10).
inline double ggml_ffn_gflops(ggml_type type, int d_model, int d_ff, int n, int threads, int reps) {
    const size_t bytes = 2 * ggml_row_size(type, d_model) * size_t(d_ff) +
                         sizeof(float) * size_t(n) * size_t(2 * d_model + d_ff);
    ggml_init_params params = {bytes + 16 * ggml_tensor_overhead() + ggml_graph_overhead() + (1 << 20), nullptr,
                               false};
    ggml_context* ctx = ggml_init(params);
    ggml_tensor* w1 = ggml_new_tensor_2d(ctx, type, d_model, d_ff);
    ggml_tensor* w2 = ggml_new_tensor_2d(ctx, type, d_ff, d_model);
    fill_weight(w1, 1);
    fill_weight(w2, 3);
    ggml_tensor* x = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, d_model, n);
    const std::vector<float> xs = test_support::random_values(size_t(d_model) * size_t(n), 2, 1.0f);
    std::memcpy(x->data, xs.data(), xs.size() * sizeof(float));
    ggml_tensor* h = ggml_mul_mat(ctx, w1, x);
    ggml_tensor* y = ggml_mul_mat(ctx, w2, h);
    if (type == GGML_TYPE_F16) {
        ggml_mul_mat_set_prec(h, GGML_PREC_F32);
        ggml_mul_mat_set_prec(y, GGML_PREC_F32);
    }
    ggml_cgraph* graph = ggml_new_graph(ctx);
    ggml_build_forward_expand(graph, y);
    ggml_threadpool_params pool_params = ggml_threadpool_params_default(threads);
    ggml_threadpool* pool = ggml_threadpool_new(&pool_params);
    ggml_cplan plan = ggml_graph_plan(graph, threads, pool);
    std::vector<uint8_t> work(plan.work_size);
    plan.work_data = work.data();
    ggml_graph_compute(graph, &plan);  // warm-up
    std::vector<double> times;
    for (int r = 0; r < std::max(reps, 10); ++r) {
        const double t0 = now_s();
        ggml_graph_compute(graph, &plan);
        times.push_back(now_s() - t0);
    }
    ggml_threadpool_free(pool);
    ggml_free(ctx);
    return 2.0 * 2.0 * double(d_model) * d_ff * n / stats(times).min / 1e9;
}

}  // namespace bench
