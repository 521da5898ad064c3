// The graph fixture of the audio-LLM families' reference tests: a scheduler,
// a compute context made fresh for each graph and a key/value cache, and
// one prefill's compute (ids and audio in, positions 0 .. T-1 under a
// causal mask, logits out).
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <vector>

#include "core/blocks/causal_lm.h"
#include "engine/blocks/graph_harness.h"
#include "ggml-backend.h"
#include "ggml.h"

namespace test_support {

struct PrefillInputs {
    ggml_tensor* input_ids = nullptr;  // I32 [T]
    ggml_tensor* audio = nullptr;      // F32, filled from `audio`
    ggml_tensor* positions = nullptr;  // I32 [T]
    ggml_tensor* attn_mask = nullptr;  // F16 [T, T]
    ggml_tensor* logits = nullptr;
};

inline std::vector<float> compute_causal_prefill(ggml_backend_sched_t sched, ggml_cgraph* graph,
                                                 const PrefillInputs& in, const std::vector<int32_t>& ids,
                                                 const std::vector<float>& audio) {
    const int T = static_cast<int>(ids.size());
    ggml_backend_sched_reset(sched);
    EXPECT_TRUE(ggml_backend_sched_alloc_graph(sched, graph));
    ggml_backend_tensor_set(in.input_ids, ids.data(), 0, ids.size() * sizeof(int32_t));
    ggml_backend_tensor_set(in.audio, audio.data(), 0, audio.size() * sizeof(float));
    std::vector<int32_t> pos(static_cast<size_t>(T));
    std::vector<ggml_fp16_t> mask(size_t(T) * T);
    for (int q = 0; q < T; ++q) {
        pos[size_t(q)] = q;
        for (int k = 0; k < T; ++k)
            mask[size_t(q) * T + k] = ggml_fp32_to_fp16(k <= q ? 0.0f : -std::numeric_limits<float>::infinity());
    }
    ggml_backend_tensor_set(in.positions, pos.data(), 0, pos.size() * sizeof(int32_t));
    ggml_backend_tensor_set(in.attn_mask, mask.data(), 0, mask.size() * sizeof(ggml_fp16_t));
    EXPECT_EQ(ggml_backend_sched_graph_compute(sched, graph), GGML_STATUS_SUCCESS);
    return block_test::backend_values(in.logits);
}

// Frees its scheduler, context and cache in TearDown; a derived SetUp makes
// the scheduler and the cache.
class PrefillGraphsTest : public ::testing::Test {
protected:
    void TearDown() override {
        if (sched_ != nullptr) ggml_backend_sched_free(sched_);
        if (ctx_ != nullptr) ggml_free(ctx_);
        cache_.free();
    }

    ggml_context* fresh_ctx() {
        if (ctx_ != nullptr) ggml_free(ctx_);
        ggml_init_params params = {16u << 20, nullptr, true};
        ctx_ = ggml_init(params);
        return ctx_;
    }

    transcribe::causal_lm::KvCache cache_;
    ggml_backend_sched_t sched_ = nullptr;
    ggml_context* ctx_ = nullptr;
};

}  // namespace test_support
