/*
 * Checks that with_stream passes a job on to the Tonvera backend, reports whether it ran, and logs
 * the call and any refusal, using a fake model family and a tiny model file.
 */
#include "models/backend_enum.h"

#include <gtest/gtest.h>

#include <string>

#include "support/fake_family.h"
#include "support/gguf_writer.h"
#include "support/spdlog_capture.h"

namespace {

using test_support::CapturedLogger;
using test_support::FakeFamily;

// The file holds nothing but the architecture name.
model_manager::BackendEnum fake_backend() {
    test_support::GgufWriter w;
    w.set_string("general.architecture", "test_fake");
    const std::string path = test_support::temp_path("m.gguf");
    EXPECT_TRUE(w.write(path));
    auto created = backends::tonvera::TonveraBackend::new_with_config(path, nullptr, tonvera::types::Backend::Cpu, 0);
    EXPECT_TRUE(created.ok()) << created.error();
    return model_manager::BackendEnum(model_manager::BackendEnum::Tonvera{std::move(*created)});
}

TEST(BackendEnum, WithStreamForwardsAndLogs) {
    // Declared before the backend, so it is in place when the model is loaded and outlives it.
    FakeFamily family;
    const model_manager::BackendEnum backend = fake_backend();
    struct Case {
        transcribe_status validate;
        bool ran;
    };
    // Status 0 lets the stream start and the job runs once. Status 2 refuses it: the job never
    // runs, the result is false and a warning follows.
    const Case cases[] = {{0, true}, {2, false}};
    for (const Case& c : cases) {
        FakeFamily::control().stream_validate_status = c.validate;
        CapturedLogger log;
        int jobs = 0;
        EXPECT_EQ(backend.with_stream([&](tonvera::session::Stream&) { ++jobs; }), c.ran);
        EXPECT_EQ(jobs, c.ran ? 1 : 0);
        EXPECT_TRUE(log.has(spdlog::level::info, "[BackendEnum] Calling with_stream on Tonvera backend"));
        EXPECT_EQ(log.has(spdlog::level::warn, "[BackendEnum] with_stream returned None"), !c.ran);
    }
}

}  // namespace
