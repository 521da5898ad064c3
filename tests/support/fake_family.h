// A model family that exists only in tests, to drive the entry points.
#pragma once

#include <atomic>
#include <string>
#include <vector>

#include "core/arch.h"
#include "core/model.h"

namespace test_support {

// Behaviour of the fake family, set by a test and reset by FakeFamily's scope.
struct FakeControl {
    transcribe_status load_status = 0;  // returned after the model is stored
    std::string load_throw;             // "bad_alloc", "runtime" or "unknown"
    transcribe_status init_status = 0;  // returned after the session is stored
    std::string init_throw;
    transcribe_status run_status = 0;
    std::string run_throw;
    transcribe_status run_validate_status = 0;
    bool accepts_ext = true;            // tag "TEST" in the run slot
    // Streaming: each feed makes the next hypothesis the session's text.
    std::vector<std::string> hypotheses;
    size_t next_hypothesis = 0;
    int32_t stable_tokens_per_feed = 0;   // copied into the session on each feed
    bool feed_bumps_revision = false;     // the family moves the revision itself
    transcribe_status stream_validate_status = 0;
    transcribe_status stream_begin_status = 0;
    std::string stream_begin_throw;
    transcribe_status stream_feed_status = 0;
    transcribe_status stream_finalize_status = 0;
    std::string stream_reset_throw;
    std::string final_text;               // finalize sets it when non-empty
    transcribe_run_params begin_params{};
    std::string begin_language;           // copied while begin runs
    int resets = 0;
    // What the last run saw.
    transcribe_run_params last_params{};
    int last_n_samples = 0;
    int runs = 0;
};

// Registers the fake family as "test_fake" while alive.
class FakeFamily {
public:
    FakeFamily();
    ~FakeFamily();
    static FakeControl& control();
    static const transcribe::Arch& arch();
    static std::atomic<int>& models_alive();
    static std::atomic<int>& sessions_alive();
};

constexpr uint32_t k_fake_ext_tag = TRANSCRIBE_TAG('T', 'E', 'S', 'T');
constexpr uint32_t k_fake_stream_ext_tag = TRANSCRIBE_TAG('T', 'S', 'T', 'R');

// Builds a fake model directly (no file) with the given capabilities.
transcribe_model* make_fake_model();

}  // namespace test_support
