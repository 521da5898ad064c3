/*
 * Loads small GGUF files through the binding and checks the resulting model, its sessions or the
 * error. The fake family's counters show how many engine models and sessions are alive, and its
 * control block injects failures. Control values are set just before the call they should affect,
 * so that the earlier steps still succeed.
 */
#include <gtest/gtest.h>

#include <string>

#include "support.h"
#include "support/fake_family.h"
#include "support/gguf_writer.h"
#include "support/log_capture.h"
#include "tonvera/model.h"

namespace {

using test_support::FakeFamily;
using tonvera::error::Kind;
using tonvera::model::LoadOptions;
using tonvera::model::Model;

// The fake family is declared first and therefore destroyed last, after the log capture and after
// the models and sessions local to a test body.
class ModelLoad : public ::testing::Test {
protected:
    FakeFamily family;
    test_support::LogCapture quiet;
};

TEST_F(ModelLoad, LoadsAFakeFamilyFileAndOpensSessions) {
    auto model = Model::load_with(tonvera_test::fake_model_file("m.gguf"), LoadOptions{});
    ASSERT_TRUE(model.ok()) << model.error().display();
    EXPECT_EQ(FakeFamily::models_alive(), 1);
    EXPECT_FALSE(model->stream_active());
    {
        auto first = model->session();
        auto second = model->session();
        ASSERT_TRUE(first.ok());
        ASSERT_TRUE(second.ok());
        EXPECT_EQ(FakeFamily::sessions_alive(), 2);
    }
    // Both sessions ended with the inner scope, while the model is still held here.
    EXPECT_EQ(FakeFamily::sessions_alive(), 0);
}

TEST_F(ModelLoad, SessionsKeepTheModelAlive) {
    // Declared outside the block so that the session outlives the Model object it was made from.
    std::optional<tonvera::session::Session> session;
    {
        auto model = Model::load_with(tonvera_test::fake_model_file("m.gguf"), LoadOptions{});
        ASSERT_TRUE(model.ok());
        auto made = model->session();
        ASSERT_TRUE(made.ok());
        // Calling value() on an rvalue selects the overload that moves the session out of the
        // result.
        session.emplace(std::move(made).value());
    }
    // The Model object is gone, so the session alone keeps the engine model loaded.
    EXPECT_EQ(FakeFamily::models_alive(), 1);
    const std::vector<float> samples(1600, 0.0f);
    auto transcript = session->run(samples, {});
    ASSERT_TRUE(transcript.ok()) << transcript.error().display();
    EXPECT_EQ(transcript->text, "hello");
    // Ending the last session must release the engine session and, with it, the model.
    session.reset();
    EXPECT_EQ(FakeFamily::sessions_alive(), 0);
    EXPECT_EQ(FakeFamily::models_alive(), 0);
}

TEST_F(ModelLoad, FailuresCarryContextStatusTextAndNumber) {
    const std::string missing = test_support::temp_path("missing.gguf");
    const std::string corrupt = test_support::temp_path("corrupt.gguf");
    // The magic is right but only two bytes follow, too few for the header, so the file is found
    // and then fails to parse (status 4, not 3).
    test_support::write_bytes(corrupt, {'G', 'G', 'U', 'F', 9, 9});
    test_support::GgufWriter w;
    // This file is well formed; only its architecture name has no match, which gives status 5
    // under the same kind as status 4.
    w.set_string("general.architecture", "no_such_family");
    const std::string unknown = test_support::temp_path("unknown.gguf");
    ASSERT_TRUE(w.write(unknown));

    struct Case {
        std::string path;
        Kind kind;
        std::string display;
    };
    const Case cases[] = {
        {missing, Kind::FileNotFound, "model file not found: load " + missing + ": file not found (status 3)"},
        {corrupt, Kind::LoadFailed, "model load failed: load " + corrupt + ": gguf load error (status 4)"},
        {unknown, Kind::LoadFailed,
         "model load failed: load " + unknown + ": unsupported architecture (status 5)"},
    };
    for (const Case& c : cases) {
        auto model = Model::load_with(c.path, LoadOptions{});
        ASSERT_FALSE(model.ok()) << c.path;
        EXPECT_EQ(model.error().kind(), c.kind);
        EXPECT_EQ(model.error().display(), c.display);
    }
    EXPECT_EQ(FakeFamily::models_alive(), 0);
}

TEST_F(ModelLoad, FamilyLoadStatusIsMapped) {
    // The file itself is valid, so the failure comes from the family's own load step and its
    // status must pass through unchanged.
    FakeFamily::control().load_status = 7;
    const std::string path = tonvera_test::fake_model_file("m.gguf");
    auto model = Model::load_with(path, LoadOptions{});
    ASSERT_FALSE(model.ok());
    EXPECT_EQ(model.error().display(), "out of memory: load " + path + ": out of memory (status 7)");
    EXPECT_EQ(FakeFamily::models_alive(), 0);
}

TEST_F(ModelLoad, PathWithNulByteIsRefusedBeforeTheEngine) {
    // The explicit length 9 keeps the bytes after the NUL; a plain literal would end at "ab". The
    // reported position is the zero-based index of the NUL, here 2.
    auto model = Model::load_with(std::string("ab\0c.gguf", 9), LoadOptions{});
    ASSERT_FALSE(model.ok());
    EXPECT_EQ(model.error().kind(), Kind::InteriorNul);
    EXPECT_EQ(model.error().nul_position(), 2u);
    EXPECT_EQ(model.error().display(), "string contains an interior NUL byte: 2");
}

TEST_F(ModelLoad, TheThreadCountReachesTheEngine) {
    auto model = Model::load_with(tonvera_test::fake_model_file("m.gguf"), LoadOptions{});
    ASSERT_TRUE(model.ok());
    // The temporary session ends with this statement. A count of 3 is accepted, while -1 below
    // comes back as the engine's status 1, not as an error of the binding.
    EXPECT_TRUE(model->session(3).ok());
    auto refused = model->session(-1);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().display(), "invalid argument: session init: invalid argument (status 1)");
}

TEST_F(ModelLoad, SessionInitFailure) {
    auto model = Model::load_with(tonvera_test::fake_model_file("m.gguf"), LoadOptions{});
    ASSERT_TRUE(model.ok());
    // Set after the load, so only the session's start-up fails.
    FakeFamily::control().init_status = 8;
    auto session = model->session();
    ASSERT_FALSE(session.ok());
    EXPECT_EQ(session.error().display(), "backend error: session init: backend error (status 8)");
    EXPECT_EQ(FakeFamily::sessions_alive(), 0);
}

}  // namespace
