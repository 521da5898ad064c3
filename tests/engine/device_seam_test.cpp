// The device-source seam behind the product init_backends: a family loaded
// while stand-in devices are installed plans as if on that device and still
// computes (on the CPU) the same text.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "core/backend.h"
#include "engine/parakeet/planted.h"
#include "models/parakeet/parakeet.h"
#include "support/engine_threads.h"
#include "support/sensevoice_planted.h"
#include "support/stand_in_devices.h"
#include "transcribe.h"

namespace {

using transcribe::BackendKind;
using transcribe::BackendPlan;

struct ModelFree {
    void operator()(transcribe_model* m) const { transcribe_model_free(m); }
};
struct SessionFree {
    void operator()(transcribe_session* s) const { transcribe_session_free(s); }
};

// The planted parakeet model that reads two tones as "the cat".
parakeet_test::PlantedHead planted() {
    parakeet_test::PlantedHead p("tdt");
    p.planted_encoder = true;
    p.shape.tokens = {"<unk>", "\xE2\x96\x81the", "\xE2\x96\x81" "cat", "\xE2\x96\x81" "c", "at", "<en-US>", "d"};
    p.shape.token_types = {2, 1, 1, 1, 1, 1, 3};
    p.rules = {{1, -1, 1, 2}, {2, 1, 2, 2}};
    return p;
}

// Loads the model, runs it over "the cat" and returns the text ("" on failure).
std::string read_the_cat(const std::string& name, BackendPlan* plan_out) {
    parakeet_test::PlantedHead p = planted();
    std::unique_ptr<transcribe_model, ModelFree> model(p.load(name));
    if (model == nullptr) return "";
    const auto& parakeet = *static_cast<const transcribe::parakeet::ParakeetModel*>(model.get());
    if (plan_out != nullptr) {
        plan_out->primary_kind = parakeet.plan.primary_kind;
        plan_out->primary = parakeet.plan.primary;
        plan_out->backends = parakeet.plan.backends;
    }
    transcribe_session_params params;
    transcribe_session_params_init(&params);
    params.n_threads = test_support::engine_threads();
    transcribe_session* raw = nullptr;
    if (transcribe_session_init(model.get(), &params, &raw) != TRANSCRIBE_OK) return "";
    std::unique_ptr<transcribe_session, SessionFree> session(raw);
    const std::vector<float> pcm =
        test_support::concat(test_support::tone(770.0f, 0.925f), test_support::tone(4100.0f, 0.5f));
    if (transcribe_run(session.get(), pcm.data(), static_cast<int>(pcm.size()), nullptr) != TRANSCRIBE_OK) return "";
    const char* text = transcribe_full_text(session.get());
    return text != nullptr ? text : "";
}

TEST(DeviceSeam, FamilyPlansOnTheStandInKindAndComputesOnTheCpu) {
    BackendPlan cpu_plan;
    const std::string want = read_the_cat("seam_cpu.gguf", &cpu_plan);
    ASSERT_EQ(want, "the cat");
    EXPECT_EQ(cpu_plan.primary_kind, BackendKind::cpu);

    for (BackendKind kind : {BackendKind::vulkan, BackendKind::metal, BackendKind::cuda, BackendKind::gpu}) {
        SCOPED_TRACE(transcribe::kind_name(kind));
        BackendPlan plan;
        std::string got;
        {
            test_support::ScopedStandInDevices devices(kind);
            got = read_the_cat("seam_gpu.gguf", &plan);
        }
        EXPECT_EQ(got, want);
        EXPECT_EQ(plan.primary_kind, kind);
        ASSERT_EQ(plan.backends.size(), 2u);  // the stand-in first, the CPU last
        EXPECT_EQ(plan.backends[0], plan.primary);
    }
}

TEST(DeviceSeam, AcceleratorJoinsTheCpuPlan) {
    BackendPlan plan;
    std::string got;
    {
        test_support::ScopedStandInDevices devices(BackendKind::accel);
        got = read_the_cat("seam_accel.gguf", &plan);
    }
    EXPECT_EQ(got, "the cat");
    EXPECT_EQ(plan.primary_kind, BackendKind::cpu);
    ASSERT_EQ(plan.backends.size(), 2u);
    EXPECT_EQ(plan.backends[1], plan.primary);
}

TEST(DeviceSeam, EndingTheScopeRestoresTheRegistry) {
    auto plan_kind = [] {
        BackendPlan plan;
        EXPECT_EQ(transcribe::load_common::init_backends(TRANSCRIBE_BACKEND_AUTO, 0, "seam", plan), TRANSCRIBE_OK);
        const BackendKind kind = plan.primary_kind;
        transcribe::free_backends(plan);
        return kind;
    };
    const BackendKind registry_kind = plan_kind();
    ASSERT_NE(registry_kind, BackendKind::vulkan);
    {
        test_support::ScopedStandInDevices devices(BackendKind::vulkan);
        EXPECT_EQ(plan_kind(), BackendKind::vulkan);
    }
    EXPECT_EQ(plan_kind(), registry_kind);
}

}  // namespace
