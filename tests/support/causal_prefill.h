// The graph harness of the audio-LLM families' decoder tests: a scheduler
// over the model's back ends, a compute context made fresh for each graph,
// a key/value cache, random audio rows and the family's prompt; one
// prefill's compute (ids and audio in, positions 0 .. T-1 under a causal
// mask, logits out), and the checks every such decoder passes: cached steps
// against full recomputation, the last-row prefill against the full one.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "core/audio_llm/decode.h"
#include "core/audio_llm/decoder.h"
#include "core/audio_llm/graphs.h"
#include "core/backend.h"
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

// A family's decoder graphs under test: its build_prefill_graph and
// build_step_graph over the model's weights and hyper-parameters (found by
// argument lookup in the family's namespace). The family's SetUp loads its
// model, calls open() and fills prompt_ and prefix_ (where the audio rows go).
template <typename Model>
class CausalGraphsTest : public ::testing::Test {
protected:
    using Vec = std::vector<float>;
    static constexpr int k_audio = 3;  // audio rows of every prefill
    static constexpr float k_tol = 1e-3f;

    void TearDown() override {
        if (sched_ != nullptr) ggml_backend_sched_free(sched_);
        if (ctx_ != nullptr) ggml_free(ctx_);
        cache_.free();
    }

    // An F32 cache of n_ctx rows, one thread (tiny graphs: spinning workers
    // only slow them), k_audio random rows of audio_width.
    void open(const Model& model, int n_ctx, int64_t audio_width) {
        model_ = &model;
        const transcribe::audio_llm::DecoderShape d = decoder_shape(model.hparams);
        ASSERT_TRUE(transcribe::causal_lm::kv_init(cache_, model.plan.primary, n_ctx, d.n_kv_heads, d.head_dim,
                                                   d.n_layers, GGML_TYPE_F32));
        std::vector<ggml_backend_t> backends = model.plan.backends;
        sched_ = ggml_backend_sched_new(backends.data(), nullptr, static_cast<int>(backends.size()), 16384, false,
                                        true);
        transcribe::configure_sched_n_threads(sched_, 1);
        audio_ = random_values(size_t(audio_width) * k_audio, 5, 1.0f);
    }

    ggml_context* fresh_ctx() {
        if (ctx_ != nullptr) ggml_free(ctx_);
        ggml_init_params params = {16u << 20, nullptr, true};
        ctx_ = ggml_init(params);
        return ctx_;
    }

    // The family's prefill of T ids (prefix_, the audio, the rest) and its step.
    transcribe::audio_llm::PrefillGraph prefill_graph(ggml_context* ctx, int T, bool flash, bool last_only) {
        return build_prefill_graph(ctx, model_->weights, model_->hparams, cache_, T, k_audio, prefix_,
                                   T - prefix_ - k_audio, flash, last_only);
    }
    transcribe::audio_llm::StepGraph step_graph(ggml_context* ctx, int n_kv, bool flash) {
        return build_step_graph(ctx, model_->weights, model_->hparams, cache_, n_kv, flash);
    }

    // Logits of the last id of `ids` (the prompt, then generated ids) from one prefill.
    Vec prefill(const std::vector<int32_t>& ids, bool last_only, bool flash) {
        const transcribe::audio_llm::PrefillGraph g =
            prefill_graph(fresh_ctx(), static_cast<int>(ids.size()), flash, last_only);
        EXPECT_NE(g.graph, nullptr);
        if (g.graph == nullptr) return {};
        return compute_causal_prefill(sched_, g.graph, {g.input_ids, g.audio, g.positions, g.attn_mask, g.logits},
                                      ids, audio_);
    }

    // Three cached steps after the prompt's prefill (which left the prompt in
    // the cache) give what a prefill over the prompt and the ids so far
    // gives, plain and flash; each step's argmax is its logits' first
    // maximum.
    void expect_cached_steps_equal_recomputation(int n_kv) {
        for (bool flash : {false, true}) {
            SCOPED_TRACE(flash ? "flash" : "plain");
            std::vector<int32_t> ids = prompt_;
            const Vec first = prefill(ids, true, flash);
            ASSERT_FALSE(first.empty());
            ids.push_back(transcribe::audio_llm::argmax_first(first.data(), static_cast<int64_t>(first.size())));
            const transcribe::audio_llm::StepGraph step = step_graph(fresh_ctx(), n_kv, flash);
            ASSERT_NE(step.io.graph, nullptr);
            ggml_backend_sched_reset(sched_);
            ASSERT_TRUE(ggml_backend_sched_alloc_graph(sched_, step.io.graph));
            std::vector<ggml_fp16_t> mask(n_kv, ggml_fp32_to_fp16(-std::numeric_limits<float>::infinity()));
            std::vector<Vec> stepped;
            for (int i = 0; i < 3; ++i) {
                const int32_t position = static_cast<int32_t>(prompt_.size()) + i;
                const int64_t row = position;
                for (int k = 0; k <= position; ++k) mask[size_t(k)] = ggml_fp32_to_fp16(0.0f);
                ggml_backend_tensor_set(step.io.token, &ids.back(), 0, sizeof(int32_t));
                ggml_backend_tensor_set(step.io.position, &position, 0, sizeof(int32_t));
                ggml_backend_tensor_set(step.io.kv_idx, &row, 0, sizeof(int64_t));
                ggml_backend_tensor_set(step.io.mask, mask.data(), 0, mask.size() * sizeof(ggml_fp16_t));
                ASSERT_EQ(ggml_backend_sched_graph_compute(sched_, step.io.graph), GGML_STATUS_SUCCESS);
                stepped.push_back(block_test::backend_values(step.logits));
                int32_t next = -1;
                ggml_backend_tensor_get(step.io.argmax, &next, 0, sizeof(next));
                EXPECT_EQ(next, transcribe::audio_llm::argmax_first(stepped.back().data(),
                                                                    static_cast<int64_t>(stepped.back().size())));
                ids.push_back(next);
            }
            for (int i = 0; i < 3; ++i) {
                const std::vector<int32_t> upto(ids.begin(), ids.begin() + static_cast<long>(prompt_.size()) + 1 + i);
                block_test::expect_close(stepped[size_t(i)], prefill(upto, true, flash), flash ? 5e-3f : k_tol,
                                         "step " + std::to_string(i));
            }
        }
    }

    // The prefill that keeps only the last row gives the full one's logits.
    void expect_last_row_equals_the_full_prefill() {
        block_test::expect_close(prefill(prompt_, true, true), prefill(prompt_, false, true), k_tol, "flash");
        block_test::expect_close(prefill(prompt_, true, false), prefill(prompt_, false, false), k_tol, "plain");
    }

    const Model* model_ = nullptr;
    transcribe::causal_lm::KvCache cache_;
    ggml_backend_sched_t sched_ = nullptr;
    ggml_context* ctx_ = nullptr;
    Vec audio_;
    std::vector<int32_t> prompt_;
    int prefix_ = 0;  // ids before the audio rows
};

}  // namespace test_support
