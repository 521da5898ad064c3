/*
 * Drives the engine's entry points with a scripted model family whose outcomes come from one
 * shared FakeControl. FakeFamily's constructor clears that control and registers g_arch, the table
 * through which the engine reaches the fake_ functions. Load makes a model, init ties a session to
 * it, and run or the stream calls then write canned results into the session. A test sets the
 * control before the call it concerns and reads back the recorded parameters and counts
 * afterwards.
 */
#include "support/fake_family.h"

#include <new>
#include <stdexcept>

#include "core/loader.h"

namespace test_support {

namespace {

FakeControl g_control;
// Raised and lowered by the constructors and destructors below, so a test can tell that an object
// left behind by a failed load or init was freed. FakeFamily does not zero them; a leaked object
// still shows in the next test.
std::atomic<int> g_models{0};
std::atomic<int> g_sessions{0};

// The destructor overrides a virtual one, so the count also drops when the engine deletes through
// a transcribe_model pointer.
struct FakeModel : transcribe_model {
    FakeModel() { ++g_models; }
    ~FakeModel() override { --g_models; }
};

struct FakeSession : transcribe_session {
    FakeSession() { ++g_sessions; }
    ~FakeSession() override { --g_sessions; }
};

// Any other text, including the empty default, throws nothing. The int is not a std::exception, so
// of the usual handlers just catch (...) takes it.
void maybe_throw(const std::string& kind) {
    if (kind == "bad_alloc") throw std::bad_alloc();
    if (kind == "runtime") throw std::runtime_error("boom");
    if (kind == "unknown") throw 42;
}

// The model goes into *out before anything can fail, so an error status or an exception leaves the
// caller with a model to free.
transcribe_status fake_load(transcribe::Loader& loader, const transcribe_model_load_params*,
                            transcribe_model** out) {
    auto* model = static_cast<FakeModel*>(make_fake_model());
    *out = model;
    if (!loader.variant.empty()) model->variant = loader.variant;
    int32_t timestamps = model->caps.timestamps;
    if (transcribe_status s = transcribe::read_optional_int32_kv(loader.gguf, "stt.test.timestamps", "fake",
                                                                 timestamps, timestamps);
        s != 0) {
        return s;
    }
    model->caps.timestamps = timestamps;
    if (transcribe_status s = transcribe::read_capability_kv(loader.gguf, model->caps); s != 0) return s;
    if (transcribe_status s = transcribe::read_languages_kv(loader.gguf, *model); s != 0) return s;
    model->load_us = 2500;
    // Comes before the return, so a set load_throw wins over load_status.
    maybe_throw(g_control.load_throw);
    return g_control.load_status;
}

transcribe_status fake_init(transcribe_model* model, const transcribe_session_params* params,
                            transcribe_session** out) {
    // Compares addresses, not names: a model whose arch is another table is refused before a
    // session is allocated, with *out untouched.
    if (model->arch != &FakeFamily::arch()) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
    auto* session = new FakeSession();
    session->model = model;
    session->n_threads = params->n_threads;
    session->precision = params->precision;
    *out = session;
    maybe_throw(g_control.init_throw);
    return g_control.init_status;
}

// Recording comes first, so a throwing run still counts in runs. The result is complete before
// run_status is returned, so a failing status arrives together with a full "hello" result.
transcribe_status fake_run(transcribe_session* session, const float*, int n_samples,
                           const transcribe_run_params* params) {
    // Copies the struct but not the text its language pointer refers to; reading that later needs
    // the caller's string to be alive still.
    g_control.last_params = *params;
    g_control.last_n_samples = n_samples;
    ++g_control.runs;
    maybe_throw(g_control.run_throw);
    session->clear_result();
    // The levels agree with each other: "hel" at 0 to 100 and "lo" at 100 to 200 make the word and
    // the segment "hello" at 0 to 200.
    session->tokens.push_back({5, "hel", 0.9f, 0, 100, 0, 0});
    session->tokens.push_back({6, "lo", 0.8f, 100, 200, 0, 0});
    session->words.push_back({"hello", 0, 200, 0, 0, 2});
    session->segments.push_back({"hello", 0, 200, 0, 1, 0, 2});
    session->text = "hello";
    session->language = params->language != nullptr ? params->language : "en";
    session->timestamp_kind = TRANSCRIBE_TIMESTAMPS_TOKEN;
    session->has_result = 1;
    session->frontend_us = 1500;
    session->encode_us = 2500;
    session->decode_us = 500;
    return g_control.run_status;
}

// Each tag is tied to its own slot, so the run tag offered in the stream slot is refused.
bool fake_accepts(const transcribe_model*, transcribe_ext_slot slot, uint32_t tag) {
    if (!g_control.accepts_ext) return false;
    return (slot == TRANSCRIBE_EXT_SLOT_RUN && tag == k_fake_ext_tag) ||
           (slot == TRANSCRIBE_EXT_SLOT_STREAM && tag == k_fake_stream_ext_tag);
}

transcribe_status fake_stream_validate(const transcribe_session*, const transcribe_run_params*,
                                       const transcribe_stream_params*) {
    return g_control.stream_validate_status;
}

transcribe_status fake_stream_begin(transcribe_session*, const transcribe_run_params* params,
                                    const transcribe_stream_params*) {
    g_control.begin_params = *params;
    g_control.begin_language = params->language != nullptr ? params->language : "(null)";
    // Each stream replays the hypotheses from the first one; this happens even when begin then
    // throws.
    g_control.next_hypothesis = 0;
    maybe_throw(g_control.stream_begin_throw);
    return g_control.stream_begin_status;
}

// Splits a hypothesis into one token per word, each word after the first
// keeping its leading space.
void set_hypothesis(transcribe_session* session, const std::string& text) {
    session->text = text;
    session->tokens.clear();
    size_t start = 0;
    while (start < text.size()) {
        // Searching from start + 1 steps over the token's own leading space and moves at least one
        // character on, so the loop ends. "ab cd" gives "ab" and " cd"; joined, the tokens equal
        // the text again. Empty text gives no tokens but still counts as a result.
        size_t end = text.find(' ', start + 1);
        if (end == std::string::npos) end = text.size();
        transcribe_session::TokenEntry token;
        token.text = text.substr(start, end - start);
        session->tokens.push_back(token);
        start = end;
    }
    session->has_result = 1;
}

transcribe_status fake_stream_feed(transcribe_session* session, const float*, int n_samples,
                                   transcribe_stream_update* update) {
    // A failing feed leaves before any change, so it neither adds audio time nor uses up a
    // hypothesis.
    if (g_control.stream_feed_status != 0) return g_control.stream_feed_status;
    // Microseconds at 16000 samples a second: 1600 samples add 100000. The cast comes before the
    // multiplication because an int product would overflow from 2148 samples on.
    session->received_us += static_cast<int64_t>(n_samples) * 1000000 / 16000;
    // Once the list is used up the last text stays, while the audio time keeps growing.
    if (g_control.next_hypothesis < g_control.hypotheses.size()) {
        set_hypothesis(session, g_control.hypotheses[g_control.next_hypothesis++]);
    }
    session->stable_tokens = g_control.stable_tokens_per_feed;
    if (g_control.feed_bumps_revision) ++session->revision;
    if (update != nullptr) {
        update->received_ms = session->received_us / 1000;
        update->committed_ms = session->committed_us / 1000;
        // Taken from the two rounded values, so committed and uncommitted always add up to
        // received.
        update->uncommitted_ms = update->received_ms - update->committed_ms;
    }
    return 0;
}

transcribe_status fake_stream_finalize(transcribe_session* session, transcribe_stream_update*) {
    if (g_control.stream_finalize_status != 0) return g_control.stream_finalize_status;
    // With no final_text the last fed hypothesis stands as the result.
    if (!g_control.final_text.empty()) set_hypothesis(session, g_control.final_text);
    return 0;
}

void fake_stream_reset(transcribe_session*) {
    ++g_control.resets;
    maybe_throw(g_control.stream_reset_throw);
}

transcribe_status fake_run_validate(const transcribe_session*, const transcribe_run_params*) {
    return g_control.run_validate_status;
}

// Filled by position, so the order must follow the fields of transcribe::Arch.
transcribe::Arch g_arch = {"test_fake",          fake_load,          fake_init,
                           fake_run,             nullptr,            fake_stream_validate,
                           fake_stream_begin,    fake_stream_feed,   fake_stream_finalize,
                           fake_stream_reset,    fake_accepts,       fake_run_validate};

}  // namespace

// The control is shared by all instances, so making a second FakeFamily wipes what was set through
// the first.
FakeFamily::FakeFamily() {
    g_control = FakeControl{};
    transcribe::register_extra_arch(&g_arch);
}

FakeFamily::~FakeFamily() { transcribe::register_extra_arch(nullptr); }

FakeControl& FakeFamily::control() { return g_control; }

const transcribe::Arch& FakeFamily::arch() { return g_arch; }

std::atomic<int>& FakeFamily::models_alive() { return g_models; }
std::atomic<int>& FakeFamily::sessions_alive() { return g_sessions; }

// The caller owns the model. Setting arch here is what lets fake_init accept it; fake_load starts
// from the same defaults and then applies the file's values.
transcribe_model* make_fake_model() {
    auto* model = new FakeModel();
    model->arch = &FakeFamily::arch();
    model->variant = "fake-default";
    model->caps.sample_rate = 16000;
    model->caps.timestamps = TRANSCRIBE_TIMESTAMPS_TOKEN;
    model->caps.features = 0x8;
    model->caps.streaming = true;
    return model;
}

}  // namespace test_support
