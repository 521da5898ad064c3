// The CTC head's per-frame best computed in the graph against a host
// log-softmax: arg-max ids (lowest on ties), their log-probabilities, and the
// greedy decode over them.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include "engine/blocks/graph_harness.h"
#include "models/sensevoice/sensevoice.h"

namespace {

using block_test::Graph;
using block_test::Param;
namespace sv = transcribe::sensevoice;

// Host reference of one row: log-softmax, then the lowest arg-max.
std::pair<int32_t, double> reference_best(const float* row, int n) {
    double top = row[0];
    for (int v = 1; v < n; ++v) top = std::max(top, (double)row[v]);
    double sum = 0;
    for (int v = 0; v < n; ++v) sum += std::exp(row[v] - top);
    int32_t best = 0;
    for (int v = 1; v < n; ++v) {
        if (row[v] > row[best]) best = v;
    }
    return {best, row[best] - top - std::log(sum)};
}

TEST(SenseVoiceCtc, FrameBestInTheGraph) {
    const float inf = std::numeric_limits<float>::infinity();
    struct Case {
        const char* label;
        int n_vocab;
        std::vector<std::vector<float>> frames;  // one row per frame
    };
    // A long row (past the vector lanes and the precision blocks, with a
    // remainder) whose maximum appears twice, and a flat one.
    std::vector<float> wide(1027), flat(1027, -3.0f);
    for (size_t v = 0; v < wide.size(); ++v) wide[v] = 20.0f * std::sin(0.37f * (float)v) - 0.001f * (float)v;
    const float wide_top = *std::max_element(wide.begin(), wide.end());
    wide[900] = wide[1020] = wide_top + 1.5f;
    wide[3] = -inf;
    const Case cases[] = {
        {"long rows", 1027, {wide, flat}},
        {"distinct", 5, {{0.1f, 2.0f, -1.0f, 0.5f, 1.9f}, {3.0f, 1.0f, 0.0f, 0.0f, -2.0f}}},
        {"tie goes to the lowest id", 5, {{0.0f, 4.0f, 1.0f, 4.0f, 4.0f}, {1.0f, 1.0f, 1.0f, 1.0f, 1.0f}}},
        {"tie at the end", 4, {{-3.0f, -1.0f, 2.0f, 2.0f}}},
        {"large logits do not overflow", 3, {{1000.0f, 999.0f, -1000.0f}, {-5000.0f, -4999.5f, -6000.0f}}},
        {"masked entries", 4, {{-inf, 0.5f, -inf, 0.25f}}},
        {"one entry", 1, {{7.0f}, {-2.0f}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        const int frames = static_cast<int>(c.frames.size());
        for (int batch : {1, 2}) {
            for (bool with_bias : {false, true}) {
                SCOPED_TRACE(testing::Message() << "B=" << batch << (with_bias ? ", bias" : ""));
                std::vector<float> flat;
                for (int b = 0; b < batch; ++b)
                    for (const auto& row : c.frames) flat.insert(flat.end(), row.begin(), row.end());
                // A different second sequence.
                if (batch == 2) std::reverse(flat.begin() + (long)flat.size() / 2, flat.end());
                Graph g;
                const Param logits = g.tensor({c.n_vocab, frames, batch}, flat);
                // A bias that moves the best tokens; the reference adds it first.
                const Param bias = g.random({c.n_vocab}, 5, 3.0f);
                std::vector<float> biased = flat;
                if (with_bias)
                    for (size_t i = 0; i < biased.size(); ++i) biased[i] += bias.v[i % (size_t)c.n_vocab];
                ggml_tensor* best = sv::ctc_frame_best(g.ctx(), logits.t, with_bias ? bias.t : nullptr);
                ASSERT_EQ(block_test::shape_of(best), (std::vector<int64_t>{2, frames, batch, 1}));
                const std::vector<float> got = g.run(best);
                for (int r = 0; r < frames * batch; ++r) {
                    const auto want = reference_best(biased.data() + (size_t)r * c.n_vocab, c.n_vocab);
                    EXPECT_EQ(got[(size_t)r * 2], (float)want.first) << "row " << r;
                    EXPECT_NEAR(got[(size_t)r * 2 + 1], want.second, 1e-5 * (1.0 + std::fabs(want.second)))
                        << "row " << r;
                }
            }
        }
    }
}

TEST(SenseVoiceCtc, GreedyOverFrameBestMatchesFullRows) {
    // Frames whose arg-maxes are 2, 2, 0, 2, 3, 3 over a vocabulary of 4,
    // one of them tied between 1 and 3 (1 wins).
    const std::vector<std::vector<float>> rows = {
        {-3, -2, -0.1f, -4}, {-3, -2, -0.2f, -4}, {-0.1f, -2, -3, -4},
        {-3, -2, -0.3f, -4}, {-3, -2, -2.5f, -0.2f}, {-3, -0.5f, -2, -0.5f},
    };
    std::vector<float> full, best;
    for (const auto& row : rows) {
        full.insert(full.end(), row.begin(), row.end());
        const auto b = reference_best(row.data(), 4);
        best.push_back((float)b.first);
        best.push_back((float)b.second);
    }
    std::vector<int32_t> from_full, from_best = {42};
    sv::greedy_ctc(full.data(), 6, 4, from_full);
    sv::greedy_ctc_best(best.data(), 6, 4, from_best);
    EXPECT_EQ(from_full, (std::vector<int32_t>{2, 2, 3, 1}));
    EXPECT_EQ(from_best, from_full);
    sv::greedy_ctc_best(best.data(), 6, 1, from_best);  // a vocabulary below two emits nothing
    EXPECT_TRUE(from_best.empty());
}

}  // namespace
