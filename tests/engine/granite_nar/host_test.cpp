// The host decoding of the non-autoregressive granite family: the pooled
// BPE CTC hypothesis, the insertion slots and the final collapse.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "models/granite_nar/granite_nar.h"
#include "support/log_capture.h"

namespace granite_nar_host_test {

using transcribe::granite_nar::add_insertion_slots;
using transcribe::granite_nar::argmax_collapse_drop_eos;
using transcribe::granite_nar::compute_bpe_ctc_initial_hypothesis;

// Frame logits [T][B] that put `high` on each frame's class.
std::vector<float> one_hot_frames(const std::vector<int>& classes, int B, float high = 4.0f) {
    // Each row is 0 except for its own class, so the winner is known in advance. Classes must lie
    // in 0 to B - 1, since they index the row directly.
    std::vector<float> v(classes.size() * size_t(B), 0.0f);
    for (size_t t = 0; t < classes.size(); ++t) v[t * size_t(B) + size_t(classes[t])] = high;
    return v;
}

TEST(GraniteNarHypothesis, PooledGreedyCtc) {
    const int B = 6;
    struct Case {
        const char* what;
        std::vector<int> classes;      // per frame
        std::vector<float> importance;  // per frame
        int pool, blank;
        std::vector<int32_t> want;
    };
    // Frames are grouped by pool, each group takes its best class, repeats merge and blanks drop
    // out. With blank 0, classes 3 and 5 become ids 2 and 4. A silent group also separates
    // repeats, and a weight of 1e-10 still counts as silent.
    const Case cases[] = {
        {"blank 0 shifts ids by one", {3, 3, 5, 5}, {1, 1, 1, 1}, 2, 0, {2, 4}},
        {"blank last keeps the classes", {3, 3, 1, 1}, {1, 1, 1, 1}, 2, 5, {3, 1}},
        {"adjacent equal groups once", {2, 2, 2, 2}, {1, 1, 1, 1}, 2, 0, {1}},
        {"a repeat across a silent group twice", {2, 2, 4, 4, 2, 2}, {1, 1, 0, 0, 1, 1}, 2, 0, {1, 1}},
        {"a repeat across a blank group twice", {2, 2, 0, 0, 2, 2}, {1, 1, 1, 1, 1, 1}, 2, 0, {1, 1}},
        {"every group silent", {2, 3, 4, 5}, {0, 0, 1e-10f, 0}, 2, 0, {}},
        {"every group blank", {0, 0, 0}, {1, 1, 1}, 1, 0, {}},
        {"a short last group", {1, 1, 3}, {1, 1, 1}, 2, 0, {0, 2}},
        // Importance weights raw logits: the loud frame outvotes two quiet ones.
        {"importance-weighted mean", {1, 1, 4}, {0.1f, 0.1f, 1.0f}, 3, 0, {3}},
    };
    for (const Case& c : cases) {
        // The vector starts with a stray value to show that the call replaces old content instead
        // of appending to it.
        std::vector<int32_t> got = {99};
        const int T = int(c.classes.size());
        compute_bpe_ctc_initial_hypothesis(c.importance, one_hot_frames(c.classes, B), B, T, c.pool, c.blank, got);
        EXPECT_EQ(got, c.want) << c.what;
    }
    // Two frames whose classes 2 and 4 score the same after pooling: the first wins.
    std::vector<float> tie(2 * size_t(B), 0.0f);
    tie[2] = 1.0f;
    tie[size_t(B) + 4] = 1.0f;
    std::vector<int32_t> got;
    compute_bpe_ctc_initial_hypothesis({1, 1}, tie, B, 2, 2, 0, got);
    // Both classes average 0.5 over the group. The lower one, class 2, wins and becomes id 1 after
    // the blank shift.
    EXPECT_EQ(got, std::vector<int32_t>{1});
}

// With unusable sizes the result must be empty, not left at its old value. Too few importance
// entries for the frames is the one case here that is also logged.
TEST(GraniteNarHypothesis, NothingWithoutInputs) {
    const std::vector<float> logits = one_hot_frames({2, 3}, 4);
    struct Case {
        const char* what;
        std::vector<float> importance;
        int B, T, pool;
        bool logs;
    };
    const Case cases[] = {
        {"no classes", {1, 1}, 0, 2, 1, false},   {"no frames", {1, 1}, 4, 0, 1, false},
        {"no pool window", {1, 1}, 4, 2, 0, false}, {"one class", {1, 1}, 1, 2, 1, false},
        {"importance too short", {1}, 4, 2, 1, true},
    };
    for (const Case& c : cases) {
        test_support::LogCapture log;
        std::vector<int32_t> got = {7};
        compute_bpe_ctc_initial_hypothesis(c.importance, logits, c.B, c.T, c.pool, 0, got);
        EXPECT_TRUE(got.empty()) << c.what;
        // Comparing with c.logs checks both directions: the message appears in the short case and
        // stays away in the others.
        EXPECT_EQ(log.has(TRANSCRIBE_LOG_ERROR, "granite_nar BPE CTC: importance has 1 entries, need >= 2"), c.logs)
            << c.what;
    }
}

TEST(GraniteNarSlots, EosAroundEveryToken) {
    const int32_t eos = 9;
    struct Case {
        std::vector<int32_t> hypothesis, want;
    };
    // A hypothesis of n tokens gives 2n + 1 slots, filled with eos up to at least eight. Two
    // tokens need 5 and get 3 more, while four need 9 and get none.
    const Case cases[] = {
        {{}, {9, 9, 9, 9, 9, 9, 9, 9}},
        {{4}, {9, 4, 9, 9, 9, 9, 9, 9}},
        {{1, 2}, {9, 1, 9, 2, 9, 9, 9, 9}},
        {{1, 2, 3, 4}, {9, 1, 9, 2, 9, 3, 9, 4, 9}},
        {{5, 5, 5, 5, 5}, {9, 5, 9, 5, 9, 5, 9, 5, 9, 5, 9}},
    };
    for (const Case& c : cases) {
        std::vector<int32_t> got;
        add_insertion_slots(c.hypothesis, eos, got);
        EXPECT_EQ(got, c.want) << c.hypothesis.size();
    }
}

// Repeats have to merge before eos is dropped. In {3, 0, 3} the eos keeps the two tokens apart,
// whereas dropping it first would leave a single 3.
TEST(GraniteNarCollapse, DropsEosAndRepeats) {
    const int W = 5, eos = 0;
    struct Case {
        const char* what;
        std::vector<int> argmax;  // per slot
        std::vector<int32_t> want;
    };
    const Case cases[] = {
        {"eos everywhere", {0, 0, 0, 0}, {}},
        {"repeats collapse", {3, 3, 3, 2}, {3, 2}},
        {"a repeat across eos twice", {3, 0, 3}, {3, 3}},
        {"eos between distinct tokens", {0, 1, 0, 2, 0}, {1, 2}},
    };
    for (const Case& c : cases) {
        const std::vector<float> logits = one_hot_frames(c.argmax, W);
        std::vector<int32_t> got = {42};
        argmax_collapse_drop_eos(logits.data(), W, int(c.argmax.size()), eos, got);
        EXPECT_EQ(got, c.want) << c.what;
    }
    // One class: every slot is class 0.
    const std::vector<float> one = {5.0f, 6.0f};
    std::vector<int32_t> got;
    // The eos id 3 lies outside the single class, so class 0 is an ordinary token here and the two
    // slots merge into one.
    argmax_collapse_drop_eos(one.data(), 1, 2, 3, got);
    EXPECT_EQ(got, std::vector<int32_t>{0});
}

}  // namespace granite_nar_host_test
