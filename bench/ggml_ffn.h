// ggml's own matrix multiply on a feed-forward shape, the yardstick the
// family benchmarks set their encoder's GFLOP/s beside.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <utility>
#include <vector>

#include "ggml-alloc.h"
#include "ggml-backend.h"
#include "ggml-cpu.h"
#include "ggml.h"
#include "support/gguf_writer.h"
#include "timing.h"

namespace bench {

// Seeded random values for a 2-D weight `w`, in its type, into `out`
// (ggml_nbytes(w) bytes).
inline void random_weight_bytes(const ggml_tensor* w, uint32_t seed, void* out) {
    const int64_t k = w->ne[0], m = w->ne[1];
    std::vector<float> values = test_support::random_values(size_t(k) * size_t(m), seed, 0.05f);
    if (w->type == GGML_TYPE_F16) {
        ggml_fp32_to_fp16_row(values.data(), static_cast<ggml_fp16_t*>(out), k * m);
    } else if (w->type == GGML_TYPE_F32) {
        std::memcpy(out, values.data(), values.size() * sizeof(float));
    } else {
        ggml_quantize_chunk(w->type, values.data(), out, 0, m, k, nullptr);
    }
}

// Seeded random values into an allocated 2-D weight of any type.
inline void fill_weight(ggml_tensor* w, uint32_t seed) { random_weight_bytes(w, seed, w->data); }

// The feed-forward products in `ctx`: linear1 [d_model x d_ff] then linear2
// [d_ff x d_model] of `type` weights over n frames of x.
struct FfnGraph {
    ggml_tensor* w1 = nullptr;
    ggml_tensor* w2 = nullptr;
    ggml_tensor* x = nullptr;
    ggml_cgraph* graph = nullptr;
};
inline FfnGraph ffn_graph(ggml_context* ctx, ggml_type type, int d_model, int d_ff, int n) {
    FfnGraph f;
    f.w1 = ggml_new_tensor_2d(ctx, type, d_model, d_ff);
    f.w2 = ggml_new_tensor_2d(ctx, type, d_ff, d_model);
    f.x = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, d_model, n);
    ggml_tensor* h = ggml_mul_mat(ctx, f.w1, f.x);
    ggml_tensor* y = ggml_mul_mat(ctx, f.w2, h);
    if (type == GGML_TYPE_F16) {
        ggml_mul_mat_set_prec(h, GGML_PREC_F32);
        ggml_mul_mat_set_prec(y, GGML_PREC_F32);
    }
    f.graph = ggml_new_graph(ctx);
    ggml_build_forward_expand(f.graph, y);
    return f;
}

// GFLOP/s of the products from the best of a warm-up and max(reps, 10) timed
// calls of `compute`.
template <class Compute>
double ffn_best_gflops(Compute compute, int d_model, int d_ff, int n, int reps) {
    compute();  // warm-up
    std::vector<double> times;
    for (int r = 0; r < std::max(reps, 10); ++r) {
        const double t0 = now_s();
        compute();
        times.push_back(now_s() - t0);
    }
    return 2.0 * 2.0 * double(d_model) * d_ff * n / stats(times).min / 1e9;
}

// GFLOP/s of ggml's matrix products on the feed-forward shape on one
// persistent pool of `threads`, best of max(reps, 10).
inline double ggml_ffn_gflops(ggml_type type, int d_model, int d_ff, int n, int threads, int reps) {
    const size_t bytes = 2 * ggml_row_size(type, d_model) * size_t(d_ff) +
                         sizeof(float) * size_t(n) * size_t(2 * d_model + d_ff);
    ggml_init_params params = {bytes + 16 * ggml_tensor_overhead() + ggml_graph_overhead() + (1 << 20), nullptr,
                               false};
    ggml_context* ctx = ggml_init(params);
    const FfnGraph f = ffn_graph(ctx, type, d_model, d_ff, n);
    fill_weight(f.w1, 1);
    fill_weight(f.w2, 3);
    const std::vector<float> xs = test_support::random_values(size_t(d_model) * size_t(n), 2, 1.0f);
    std::memcpy(f.x->data, xs.data(), xs.size() * sizeof(float));
    ggml_threadpool_params pool_params = ggml_threadpool_params_default(threads);
    ggml_threadpool* pool = ggml_threadpool_new(&pool_params);
    ggml_cplan plan = ggml_graph_plan(f.graph, threads, pool);
    std::vector<uint8_t> work(plan.work_size);
    plan.work_data = work.data();
    const double gflops = ffn_best_gflops([&] { ggml_graph_compute(f.graph, &plan); }, d_model, d_ff, n, reps);
    ggml_threadpool_free(pool);
    ggml_free(ctx);
    return gflops;
}

// The same products computed by `backend` as it stands (its threads and
// thread pool: pass a session's CPU back end to measure them as its encoder
// runs), best of max(reps, 10). 0 when the tensors cannot be placed.
inline double ggml_ffn_gflops_on(ggml_backend_t backend, ggml_type type, int d_model, int d_ff, int n, int reps) {
    if (backend == nullptr) return 0.0;
    ggml_init_params params = {16 * ggml_tensor_overhead() + ggml_graph_overhead(), nullptr, true};
    ggml_context* ctx = ggml_init(params);
    const FfnGraph f = ffn_graph(ctx, type, d_model, d_ff, n);
    ggml_backend_buffer_t buffer = ggml_backend_alloc_ctx_tensors(ctx, backend);
    double gflops = 0.0;
    if (buffer != nullptr) {
        for (auto [w, seed] : {std::pair{f.w1, 1u}, std::pair{f.w2, 3u}}) {
            std::vector<uint8_t> bytes(ggml_nbytes(w));
            random_weight_bytes(w, seed, bytes.data());
            ggml_backend_tensor_set(w, bytes.data(), 0, bytes.size());
        }
        const std::vector<float> xs = test_support::random_values(size_t(d_model) * size_t(n), 2, 1.0f);
        ggml_backend_tensor_set(f.x, xs.data(), 0, xs.size() * sizeof(float));
        gflops = ffn_best_gflops([&] { ggml_backend_graph_compute(backend, f.graph); }, d_model, d_ff, n, reps);
        ggml_backend_buffer_free(buffer);
    }
    ggml_free(ctx);
    return gflops;
}

}  // namespace bench
