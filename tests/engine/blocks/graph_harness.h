// Builds, runs and reads small ggml graphs on the CPU for block tests, and
// the comparison helper the block tests share.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "ggml-backend.h"
#include "ggml-cpu.h"
#include "ggml.h"
#include "support/engine_threads.h"
#include "support/gguf_writer.h"

namespace block_test {

// Tolerances against the references: F32 graphs, and graphs where F16
// rounding enters (flash masks, F16 weights or kernels).
constexpr float kTol = 1e-4f;
constexpr float kF16Tol = 5e-3f;

// A tensor of the graph and its values as the graph sees them (after any
// F16 rounding), flat in ggml order.
struct Param {
    ggml_tensor* t = nullptr;
    std::vector<float> v;
};

class Graph {
public:
    explicit Graph(size_t bytes = 64u << 20) {
        ggml_init_params params = {bytes, nullptr, false};
        ctx_ = ggml_init(params);
        graph_ = ggml_new_graph_custom(ctx_, 8192, false);
    }
    ~Graph() { ggml_free(ctx_); }
    Graph(const Graph&) = delete;
    Graph& operator=(const Graph&) = delete;

    ggml_context* ctx() const { return ctx_; }
    ggml_cgraph* graph() const { return graph_; }

    // A tensor of shape ne filled from values (flat, ggml order).
    Param tensor(const std::vector<int64_t>& ne, const std::vector<float>& values, ggml_type type = GGML_TYPE_F32) {
        int64_t dims[4] = {1, 1, 1, 1};
        for (size_t i = 0; i < ne.size(); ++i) dims[i] = ne[i];
        ggml_tensor* t = ggml_new_tensor(ctx_, type, (int)ne.size(), dims);
        EXPECT_EQ((size_t)ggml_nelements(t), values.size());
        if (type == GGML_TYPE_F32) {
            std::copy(values.begin(), values.end(), (float*)t->data);
        } else if (type == GGML_TYPE_F16) {
            ggml_fp32_to_fp16_row(values.data(), (ggml_fp16_t*)t->data, (int64_t)values.size());
        } else {
            ADD_FAILURE() << "unsupported test tensor type";
        }
        return {t, read(t)};
    }

    // Seeded uniform values in [-scale, scale].
    Param random(const std::vector<int64_t>& ne, uint32_t seed, float scale = 0.5f, ggml_type type = GGML_TYPE_F32) {
        int64_t n = 1;
        for (int64_t d : ne) n *= d;
        return tensor(ne, test_support::random_values((size_t)n, seed, scale), type);
    }

    // Seeded values in [1 - 0.2, 1 + 0.2], for norm scales.
    Param near_one(int64_t n, uint32_t seed) {
        std::vector<float> v = test_support::random_values((size_t)n, seed, 0.2f);
        for (float& x : v) x += 1.0f;
        return tensor({n}, v);
    }

    Param constant(const std::vector<int64_t>& ne, float value) {
        int64_t n = 1;
        for (int64_t d : ne) n *= d;
        return tensor(ne, std::vector<float>((size_t)n, value));
    }

    // Expands out into the graph, computes it and returns out's values.
    std::vector<float> run(ggml_tensor* out) {
        EXPECT_NE(out, nullptr);
        if (out == nullptr) return {};
        ggml_build_forward_expand(graph_, out);
        EXPECT_EQ(ggml_graph_compute_with_ctx(ctx_, graph_, test_support::engine_threads()), GGML_STATUS_SUCCESS);
        return read(out);
    }

    // True when some node of the graph has this op.
    bool has_op(ggml_op op) const {
        for (int i = 0; i < ggml_graph_n_nodes(graph_); ++i) {
            if (ggml_graph_node(graph_, i)->op == op) return true;
        }
        return false;
    }

    static std::vector<float> read(const ggml_tensor* t) {
        std::vector<float> out;
        out.reserve((size_t)ggml_nelements(t));
        for (int64_t i3 = 0; i3 < t->ne[3]; ++i3)
            for (int64_t i2 = 0; i2 < t->ne[2]; ++i2)
                for (int64_t i1 = 0; i1 < t->ne[1]; ++i1)
                    for (int64_t i0 = 0; i0 < t->ne[0]; ++i0)
                        out.push_back(ggml_get_f32_nd(t, (int)i0, (int)i1, (int)i2, (int)i3));
        return out;
    }

private:
    ggml_context* ctx_ = nullptr;
    ggml_cgraph* graph_ = nullptr;
};

// Largest |got - want| / (1 + |want|) must stay within tol.
inline void expect_close(const std::vector<float>& got, const std::vector<float>& want, float tol,
                         const std::string& label = "") {
    ASSERT_EQ(got.size(), want.size()) << label;
    double worst = 0;
    size_t at = 0;
    for (size_t i = 0; i < got.size(); ++i) {
        const double err = std::fabs((double)got[i] - want[i]) / (1.0 + std::fabs((double)want[i]));
        if (!(err <= worst)) {
            worst = err;
            at = i;
        }
    }
    EXPECT_LE(worst, tol) << label << ": at " << at << " got " << got[at] << " want " << want[at];
}

// An F32 or F16 tensor of a backend buffer (a cache), as floats.
inline std::vector<float> backend_values(const ggml_tensor* t) {
    std::vector<float> out((size_t)ggml_nelements(t));
    if (t->type == GGML_TYPE_F32) {
        ggml_backend_tensor_get(t, out.data(), 0, ggml_nbytes(t));
    } else {
        std::vector<ggml_fp16_t> half(out.size());
        ggml_backend_tensor_get(t, half.data(), 0, ggml_nbytes(t));
        ggml_fp16_to_fp32_row(half.data(), out.data(), (int64_t)out.size());
    }
    return out;
}

inline std::vector<int64_t> shape_of(const ggml_tensor* t) {
    return {t->ne[0], t->ne[1], t->ne[2], t->ne[3]};
}

}  // namespace block_test
