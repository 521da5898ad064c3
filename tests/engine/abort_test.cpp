// The app's stop request during a run: each family polls the session's abort
// callback before its front end, between its graph computes and at every
// step of its host loops, and a run asked to stop at any of those check
// points ends with 13 and the session's aborted flag set.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "core/arch.h"
#include "core/model.h"
#include "support/engine_handles.h"
#include "support/gguf_writer.h"
#include "support/log_capture.h"
#include "support/walk_targets.h"
#include "transcribe.h"

namespace {

// Counts the polls of a run and asks it to stop at poll `stop_at` (never when 0).
struct Polls {
    int count = 0;
    int stop_at = 0;
    static int poll(void* user) {
        auto* self = static_cast<Polls*>(user);
        ++self->count;
        return self->stop_at > 0 && self->count >= self->stop_at ? 1 : 0;
    }
};

std::vector<float> speech(int n) {
    std::vector<float> pcm(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i) {
        pcm[static_cast<size_t>(i)] =
            0.3f * std::sin(0.05f * static_cast<float>(i)) + 0.1f * std::sin(0.31f * static_cast<float>(i));
    }
    return pcm;
}

class AbortRuns : public ::testing::TestWithParam<std::string> {
protected:
    void SetUp() override {
        const std::string path = test_support::temp_path("abort-" + GetParam() + ".gguf");
        test_support::write_bytes(path, test_support::walk_family(GetParam()).target().base);
        transcribe_model* raw = nullptr;
        ASSERT_EQ(transcribe_model_load_file(path.c_str(), nullptr, &raw), TRANSCRIBE_OK);
        model_.reset(raw);
        transcribe_session_params sp;
        transcribe_session_params_init(&sp);
        sp.n_threads = 1;
        transcribe_session* session = nullptr;
        ASSERT_EQ(transcribe_session_init(model_.get(), &sp, &session), TRANSCRIBE_OK);
        session_.reset(session);
        session->abort_callback = &Polls::poll;
        session->abort_user_data = &polls_;
    }

    // One run (or a batch of two) stopped at poll `stop_at`; the polls it made.
    transcribe_status run(int stop_at, bool batch) {
        polls_ = Polls{0, stop_at};
        if (!batch) return transcribe_run(session_.get(), pcm_.data(), static_cast<int>(pcm_.size()), nullptr);
        const float* items[2] = {pcm_.data(), pcm_.data()};
        const int lengths[2] = {static_cast<int>(pcm_.size()), static_cast<int>(pcm_.size()) / 2};
        session_->aborted = 0;
        return session_->model->arch->run_batch(session_.get(), items, lengths, 2, nullptr);
    }

    // The check points of a whole run, taken in turn, stop it: each of the
    // first 24, then every 8th and the last (a decoder polls once a step).
    void stops_at_every_poll(bool batch) {
        const transcribe_status whole = run(0, batch);
        ASSERT_TRUE(whole == TRANSCRIBE_OK || whole == TRANSCRIBE_ERR_OUTPUT_TRUNCATED) << whole;
        const int n = polls_.count;
        // Before the front end, before the encoder, before decoding at least.
        EXPECT_GE(n, 3);
        for (int k = 1; k <= n; k = k < 24 || k == n ? k + 1 : std::min(k + 8, n)) {
            EXPECT_EQ(run(k, batch), TRANSCRIBE_ERR_ABORTED) << "stopped at poll " << k << " of " << n;
            EXPECT_EQ(session_->aborted, 1) << "stopped at poll " << k << " of " << n;
            EXPECT_EQ(polls_.count, k) << "the run went on polling after poll " << k;
        }
    }

    test_support::LogCapture log_;
    std::vector<float> pcm_ = speech(4000);  // 0.25 s
    test_support::ModelPtr model_;
    test_support::SessionPtr session_;
    Polls polls_;
};

TEST_P(AbortRuns, StopAtEveryCheckPointOfARun) { stops_at_every_poll(false); }

TEST_P(AbortRuns, StopAtEveryCheckPointOfABatch) { stops_at_every_poll(true); }

INSTANTIATE_TEST_SUITE_P(Families, AbortRuns,
                         ::testing::Values("sensevoice", "parakeet", "gigaam", "medasr", "whisper", "canary",
                                           "cohere", "moonshine", "moonshine_streaming"),
                         [](const ::testing::TestParamInfo<std::string>& info) { return info.param; });

}  // namespace
