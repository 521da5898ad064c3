// A model family that exists only in tests, to drive the entry points.
#pragma once

#include <atomic>
#include <string>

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

// Builds a fake model directly (no file) with the given capabilities.
transcribe_model* make_fake_model();

}  // namespace test_support
