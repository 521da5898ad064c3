#include "support/fake_family.h"

#include <new>
#include <stdexcept>

#include "core/loader.h"

namespace test_support {

namespace {

FakeControl g_control;
std::atomic<int> g_models{0};
std::atomic<int> g_sessions{0};

struct FakeModel : transcribe_model {
    FakeModel() { ++g_models; }
    ~FakeModel() override { --g_models; }
};

struct FakeSession : transcribe_session {
    FakeSession() { ++g_sessions; }
    ~FakeSession() override { --g_sessions; }
};

void maybe_throw(const std::string& kind) {
    if (kind == "bad_alloc") throw std::bad_alloc();
    if (kind == "runtime") throw std::runtime_error("boom");
    if (kind == "unknown") throw 42;
}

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
    maybe_throw(g_control.load_throw);
    return g_control.load_status;
}

transcribe_status fake_init(transcribe_model* model, const transcribe_session_params* params,
                            transcribe_session** out) {
    if (model->arch != &FakeFamily::arch()) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
    auto* session = new FakeSession();
    session->model = model;
    session->n_threads = params->n_threads;
    session->precision = params->precision;
    *out = session;
    maybe_throw(g_control.init_throw);
    return g_control.init_status;
}

transcribe_status fake_run(transcribe_session* session, const float*, int n_samples,
                           const transcribe_run_params* params) {
    g_control.last_params = *params;
    g_control.last_n_samples = n_samples;
    ++g_control.runs;
    maybe_throw(g_control.run_throw);
    session->clear_result();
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

bool fake_accepts(const transcribe_model*, transcribe_ext_slot slot, uint32_t tag) {
    return g_control.accepts_ext && slot == TRANSCRIBE_EXT_SLOT_RUN && tag == k_fake_ext_tag;
}

transcribe_status fake_run_validate(const transcribe_session*, const transcribe_run_params*) {
    return g_control.run_validate_status;
}

transcribe::Arch g_arch = {"test_fake", fake_load, fake_init, fake_run, nullptr, nullptr, nullptr,
                           nullptr, nullptr, nullptr, fake_accepts, fake_run_validate};

}  // namespace

FakeFamily::FakeFamily() {
    g_control = FakeControl{};
    transcribe::register_extra_arch(&g_arch);
}

FakeFamily::~FakeFamily() { transcribe::register_extra_arch(nullptr); }

FakeControl& FakeFamily::control() { return g_control; }

const transcribe::Arch& FakeFamily::arch() { return g_arch; }

std::atomic<int>& FakeFamily::models_alive() { return g_models; }
std::atomic<int>& FakeFamily::sessions_alive() { return g_sessions; }

transcribe_model* make_fake_model() {
    auto* model = new FakeModel();
    model->arch = &FakeFamily::arch();
    model->variant = "fake-default";
    model->caps.sample_rate = 16000;
    model->caps.timestamps = TRANSCRIBE_TIMESTAMPS_TOKEN;
    model->caps.features = 0x8;
    return model;
}

}  // namespace test_support
