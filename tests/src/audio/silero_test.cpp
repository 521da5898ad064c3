/*
 * Checks how SileroVad prepares a model run and what it makes of the answer, with a scripted model
 * in place of the real one. A push builds an input of 64 context samples and 512 new ones, hands
 * over the state kept from the last good run, and turns the returned probability into speech or
 * silence with two thresholds. ScriptedModel writes what it was given into the list held by
 * Detector, and the tests compare that list with the blocks they pushed. The last test covers the
 * threshold checks that come before a model is loaded.
 */
#include "audio/silero.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <numeric>
#include <optional>
#include <string>
#include <vector>

#include "support/spdlog_capture.h"

namespace {

using audio::silero::kContextSamples;
using audio::silero::kInputSamples;
using audio::silero::kStateValues;
using audio::silero::SileroModel;
using audio::silero::SileroOutputs;
using audio::silero::SileroVad;
using test_support::CapturedLogger;

// One scripted answer: a probability, or a failure text.
struct Answer {
    float probability;
    std::optional<std::string> failure;
    // Normally kStateValues; another count makes the detector meet a next state of the wrong
    // shape.
    std::size_t state_values;  // of the next state
    bool no_probability;       // output 0 empty
};
Answer prob(float p) { return {p, std::nullopt, kStateValues, false}; }
Answer failing(std::string text) { return {0.0f, std::move(text), kStateValues, false}; }

// Answers from a script and keeps what each run was given. The next state
// it returns is filled with the run's number (1, 2, …).
class ScriptedModel : public SileroModel {
public:
    struct Seen {
        std::vector<float> input;
        std::vector<float> state;
        std::int64_t sample_rate;
    };

    // The list belongs to the caller and must outlive the model, which itself is owned by the
    // detector under test.
    explicit ScriptedModel(std::vector<Answer> answers, std::vector<Seen>* seen)
        : answers_(std::move(answers)), seen_(seen) {}

    utils::Result<SileroOutputs> run(std::span<const float, kInputSamples> input,
                                     std::span<const float, kStateValues> state, std::int64_t sample_rate) override {
        // Recorded before the answer is looked up, so runs that fail are listed too and the index
        // in the list equals the number of the run, counted from 0.
        seen_->push_back({{input.begin(), input.end()}, {state.begin(), state.end()}, sample_rate});
        // Past the end of the script the answer is probability 0, which reads as silence.
        const Answer answer = next_ < answers_.size() ? answers_[next_] : prob(0.0f);
        // Advanced before the outputs are built, so the first run fills its state with 1 and not
        // with 0, which would look like a cleared state. A failed run uses up a number as well.
        ++next_;
        if (answer.failure) return utils::fail(*answer.failure);
        SileroOutputs outputs{{answer.probability}, std::vector<float>(answer.state_values, static_cast<float>(next_))};
        if (answer.no_probability) outputs.probability.clear();
        return outputs;
    }

private:
    std::vector<Answer> answers_;
    std::vector<Seen>* seen_;
    std::size_t next_ = 0;
};

// Owns the detector together with the record of its runs. The model keeps a pointer to seen, so an
// instance must stay where it was built: in a copy or after a move the pointer would still lead to
// the old list.
struct Detector {
    Detector(std::initializer_list<Answer> answers) : Detector(std::vector<Answer>(answers)) {}
    explicit Detector(std::vector<Answer> answers) {
        auto made = SileroVad::with_model(std::make_unique<ScriptedModel>(std::move(answers), &seen), 0.5f, 0.35f);
        EXPECT_TRUE(made.ok());
        vad = std::move(*made);
    }
    // Declared before vad and thus destroyed after it, so the model's pointer stays valid for the
    // model's whole life.
    std::vector<ScriptedModel::Seen> seen;
    std::unique_ptr<SileroVad> vad;
};

// Values rise by one from start, so a slice shows where it was taken from: with the default start,
// index i holds i + 1. Starting at 1 also keeps real samples apart from zero padding.
std::vector<float> ramp(std::size_t count, float start = 1.0f) {
    std::vector<float> values(count);
    std::iota(values.begin(), values.end(), start);
    return values;
}

// Only the model input is limited to 512 samples. The verdict covers the whole block of 1536 and
// points into the caller's memory, so the block has to live as long as the verdict's samples are
// read.
TEST(SileroVad, ALongBlockIsEvaluatedOnItsFirst512Samples) {
    Detector detector{prob(0.9f), prob(0.9f)};
    const auto block = ramp(1536);
    auto verdict = detector.vad->push_frame(block);
    ASSERT_TRUE(verdict.ok());
    ASSERT_TRUE(verdict->is_speech);
    EXPECT_EQ(verdict->samples.size(), 1536u);
    EXPECT_EQ(verdict->samples.data(), block.data());

    const auto& first = detector.seen[0].input;
    EXPECT_EQ(std::vector<float>(first.begin(), first.begin() + kContextSamples), std::vector<float>(64, 0.0f));
    EXPECT_EQ(std::vector<float>(first.begin() + kContextSamples, first.end()), ramp(512));
    EXPECT_EQ(detector.seen[0].sample_rate, 16000);

    // The next context is samples 448 to 511 of the block.
    ASSERT_TRUE(detector.vad->push_frame(ramp(512, 1000.0f)).ok());
    const auto& second = detector.seen[1].input;
    // Index 448 of the block holds 449. Had the context come from the end of the long block, it
    // would start at 1473.
    EXPECT_EQ(std::vector<float>(second.begin(), second.begin() + kContextSamples), ramp(64, 449.0f));
}

TEST(SileroVad, AShortBlockIsPaddedWithZeros) {
    Detector detector{prob(0.9f), prob(0.1f)};
    const auto block = ramp(100);
    auto verdict = detector.vad->push_frame(block);
    ASSERT_TRUE(verdict.ok());
    ASSERT_TRUE(verdict->is_speech);
    EXPECT_EQ(verdict->samples.size(), 100u);

    // The input is 64 zeros of context, the 100 samples, then 412 zeros.
    std::vector<float> expected(kInputSamples, 0.0f);
    std::copy(block.begin(), block.end(), expected.begin() + kContextSamples);
    EXPECT_EQ(detector.seen[0].input, expected);

    ASSERT_TRUE(detector.vad->push_frame(block).ok());
    // The context is taken from the padded frame, whose positions 448 to 511 lie past the 100 real
    // samples, so it is all zeros.
    const auto& second = detector.seen[1].input;
    EXPECT_EQ(std::vector<float>(second.begin(), second.begin() + kContextSamples), std::vector<float>(64, 0.0f));
}

// Without the reset the third run would see a state of 2s and the tail of the previous block as
// context. The reset has to clear three things together: state, context and the speech flag.
TEST(SileroVad, TheRunsStateCarriesOverAndResetClearsIt) {
    Detector detector{prob(0.9f), prob(0.9f), prob(0.9f)};
    const auto block = ramp(512);
    ASSERT_TRUE(detector.vad->push_frame(block).ok());
    ASSERT_TRUE(detector.vad->push_frame(block).ok());
    EXPECT_EQ(detector.seen[0].state, std::vector<float>(kStateValues, 0.0f));
    EXPECT_EQ(detector.seen[1].state, std::vector<float>(kStateValues, 1.0f));
    ASSERT_TRUE(detector.vad->in_speech());

    detector.vad->reset();
    EXPECT_FALSE(detector.vad->in_speech());
    ASSERT_TRUE(detector.vad->push_frame(block).ok());
    EXPECT_EQ(detector.seen[2].state, std::vector<float>(kStateValues, 0.0f));
    EXPECT_EQ(std::vector<float>(detector.seen[2].input.begin(), detector.seen[2].input.begin() + kContextSamples),
              std::vector<float>(64, 0.0f));
}

// Speech starts only above 0.5 and ends only below 0.35; anything between keeps the current
// verdict. So 0.4 stays speech after 0.6, while 0.45 stays silent after 0.34.
TEST(SileroVad, HysteresisComparesStrictly) {
    struct Case {
        std::vector<float> probabilities;
        std::string verdicts;  // 'S' speech, '.' none
    };
    const Case cases[] = {
        {{0.5f, 0.50001f}, ".S"},              // exactly at the threshold stays silent
        {{0.6f, 0.35f, 0.4f}, "SSS"},          // exactly at the negative threshold stays in speech
        {{0.6f, 0.34f, 0.45f, 0.51f}, "S..S"}, // between the two keeps silence
        {{0.0f, 1.0f, 0.2f}, ".S."},
    };
    for (const auto& c : cases) {
        std::vector<Answer> answers;
        for (float p : c.probabilities) answers.push_back(prob(p));
        // A new detector for each case, so that neither the speech flag nor the script position
        // carries over.
        Detector detector(answers);
        std::string verdicts;
        for (std::size_t i = 0; i < c.probabilities.size(); ++i) {
            auto verdict = detector.vad->push_frame(ramp(512));
            ASSERT_TRUE(verdict.ok());
            verdicts += verdict->is_speech ? 'S' : '.';
        }
        EXPECT_EQ(verdicts, c.verdicts);
    }
}

TEST(SileroVad, AnEmptyProbabilityCountsAsZero) {
    // The second answer's 0.9 is dropped by the model before it returns. If the detector used any
    // value but 0, for instance the previous one, speech would go on.
    Detector detector{prob(0.9f), {0.9f, std::nullopt, kStateValues, true}};
    ASSERT_TRUE(detector.vad->push_frame(ramp(512))->is_speech);
    auto verdict = detector.vad->push_frame(ramp(512));
    ASSERT_TRUE(verdict.ok());
    EXPECT_FALSE(verdict->is_speech);  // 0 is below the negative threshold
}

// A failed run moves the context on but leaves the state and the speech flag alone. The third
// probability is 0.4 on purpose: it gives speech only if the flag survived, since from silence it
// would not pass 0.5.
TEST(SileroVad, AFailedRunLeavesItUsableWithTheContextMoved) {
    CapturedLogger log;
    Detector detector{prob(0.9f), failing("bad input"), prob(0.4f)};
    ASSERT_TRUE(detector.vad->push_frame(ramp(512)).ok());
    auto failed = detector.vad->push_frame(ramp(512, 2000.0f));
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.error(), "Silero inference failed: bad input");
    EXPECT_TRUE(log.has(spdlog::level::err, "[Silero v6] Inference error: bad input"));
    EXPECT_TRUE(detector.vad->in_speech());

    // The next run sees the failed frame's tail as context and the state of
    // the last good run; 0.4 keeps speech.
    auto next = detector.vad->push_frame(ramp(512));
    ASSERT_TRUE(next.ok());
    EXPECT_TRUE(next->is_speech);
    const auto& third = detector.seen[2];
    // The failed frame starts at 2000, so its sample 448 is 2448.
    EXPECT_EQ(std::vector<float>(third.input.begin(), third.input.begin() + kContextSamples), ramp(64, 2448.0f));
    EXPECT_EQ(third.state, std::vector<float>(kStateValues, 1.0f));
}

// The probability of 0.9 would start speech, yet the flag stays false: a next state of the wrong
// size rejects the whole run, and the following run still gets the state from before it.
TEST(SileroVad, ANextStateOfTheWrongShapeFails) {
    Detector detector{{0.9f, std::nullopt, 128, false}, prob(0.9f)};
    auto failed = detector.vad->push_frame(ramp(512));
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.error(), "incompatible shapes: the next state has 128 values, [2, 1, 128] needs 256");
    EXPECT_FALSE(detector.vad->in_speech());
    ASSERT_TRUE(detector.vad->push_frame(ramp(512)).ok());
    EXPECT_EQ(detector.seen[1].state, std::vector<float>(kStateValues, 0.0f));
}

// The frame's line comes first and shows the flag as it was before the frame; the line for a
// change follows. The whole list is compared, so an additional captured line, even one from
// building the detector, fails the test.
TEST(SileroVad, LogsEachFrameAndEachChangeAtDebug) {
    CapturedLogger log;
    Detector detector{prob(0.75f), prob(0.125f)};
    ASSERT_TRUE(detector.vad->push_frame(ramp(512)).ok());
    ASSERT_TRUE(detector.vad->push_frame(ramp(512)).ok());
    const std::vector<test_support::LoggedLine> expected = {
        {spdlog::level::debug, "[Silero v6] prob=0.75, threshold=0.5, neg_threshold=0.35, in_speech=false"},
        {spdlog::level::debug, "[Silero v6] Noise→Speech: prob=0.75"},
        {spdlog::level::debug, "[Silero v6] prob=0.125, threshold=0.5, neg_threshold=0.35, in_speech=true"},
        {spdlog::level::debug, "[Silero v6] Speech→Noise: prob=0.125"},
    };
    EXPECT_EQ(log.lines(), expected);
}

// The range of threshold is checked first, then that of neg_threshold, then their order. The pair
// 1.5 and 2.0 breaks more than one rule and reports only the first. NaN compares false with
// everything, so a check for below 0 or above 1 alone would let it pass.
TEST(SileroVad, ThresholdChecksInOrder) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    struct Case {
        float threshold;
        float neg_threshold;
        const char* error;
    };
    const Case cases[] = {
        {1.5f, 2.0f, "threshold must be between 0.0 and 1.0"},
        {-0.1f, 0.0f, "threshold must be between 0.0 and 1.0"},
        {nan, 0.3f, "threshold must be between 0.0 and 1.0"},
        {0.5f, 1.5f, "neg_threshold must be between 0.0 and 1.0"},
        {0.5f, nan, "neg_threshold must be between 0.0 and 1.0"},
        {0.5f, 0.5f, "neg_threshold (0.5) must be less than threshold (0.5)"},
        {0.3f, 0.7f, "neg_threshold (0.7) must be less than threshold (0.3)"},
        {1.0f, 1.0f, "neg_threshold (1.0) must be less than threshold (1.0)"},
    };
    for (const auto& c : cases) {
        // The file is not looked at before the thresholds pass.
        auto made = SileroVad::create("/nonexistent/silero.onnx", c.threshold, c.neg_threshold);
        ASSERT_FALSE(made.ok());
        EXPECT_EQ(made.error(), c.error);
    }
    // Both ends of the range are allowed, as long as the two values differ in the right direction.
    for (auto [threshold, neg_threshold] : {std::pair{0.5f, 0.35f}, {1.0f, 0.0f}}) {
        EXPECT_TRUE(audio::silero::check_thresholds(threshold, neg_threshold).ok());
    }
}

}  // namespace
