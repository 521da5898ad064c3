/*
 * Runs the streaming worker on its own thread against a fake model family and checks the text it
 * shows, the answer it gives at the end and its log. start() opens a queue and hands the receiving
 * end to the worker; tests feed blocks through the router, then close with finish(), with Cancel
 * or by dropping the queue. The worker is joined before its events, log lines or reset counts are
 * checked as final, so those reads don't race with it.
 */
#include "audio/stream_worker.h"

#include <gtest/gtest.h>

#include <memory>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/fake_family.h"
#include "support/fake_family_loader.h"
#include "support/fake_models.h"
#include "support/gguf_writer.h"
#include "support/recording_sink.h"
#include "support/spdlog_capture.h"

namespace {

using audio::stream_router::StreamCmd;
using audio::stream_router::StreamRouter;
using test_support::FakeFamily;

// A model manager whose global model "m" loads on the test-only family.
class StreamWorkerTest : public ::testing::Test {
protected:
    // The manager sits in an optional behind a lock. The guard is released when SetUp returns,
    // before a test starts a worker.
    void SetUp() override {
        models.scanned = {test_support::FakeModels::preset("m", {}, models.file("m.gguf"))};
        test_support::set_global_model(services, "m");
        auto options = models.options();
        options.loader = test_support::fake_family_loader(load_gate);
        auto guard = services.model_manager->lock();
        (*guard)->emplace(services.settings, std::move(options));
    }

    void start() {
        // router.open() is evaluated on the calling thread before the worker begins, so blocks fed
        // right after start() are queued even if the worker has not run yet.
        worker = std::thread(audio::streaming::run_stream_worker, services.model_manager, router.open(), sink,
                             std::string("scene"));
    }

    // EndOfStream on the taken sender; the worker's answer (none when the
    // reply channel closed unanswered).
    std::optional<std::optional<std::string>> finish() {
        // The outer optional says whether there was an answer, the inner one whether it held text:
        // "answered without text" and "never answered" are different results.
        auto sender = router.take();
        EXPECT_TRUE(sender.has_value());
        auto [reply, answer] = audio::stream_router::finalize_reply_channel();
        (void)sender->send(StreamCmd{StreamCmd::EndOfStream{std::move(reply)}});
        // Drops the last sender, so the queue closes once EndOfStream has been read.
        sender.reset();
        // Waits for the worker's reply or for the reply channel to close. The result of the send
        // above is ignored because the worker may already have ended; then the reply end is
        // destroyed with the command and this call returns without an answer.
        auto got = answer.recv();
        // A std::thread has to be joined before it is destroyed or assigned again, so a test calls
        // finish() or joins by itself for each start().
        worker.join();
        if (!got) return std::nullopt;
        return *got;
    }

    std::vector<std::string> shown_texts() const {
        std::vector<std::string> texts;
        for (const auto& event : sink->named("streaming-text-update")) texts.push_back(event.payload);
        return texts;
    }

    FakeFamily family;
    test_support::FakeModels models;
    config::AppServices services;
    // Shared with the loader. Left without a promise, as in all tests but the backlog one, it does
    // not hold the load back.
    test_support::LoadGate load_gate = test_support::make_load_gate();
    std::shared_ptr<test_support::RecordingSink> sink = std::make_shared<test_support::RecordingSink>();
    StreamRouter router;
    std::thread worker;
};

// The samples don't matter: the fake family takes its texts from the script in control().
const std::vector<float> kBlock(512, 0.0f);

TEST_F(StreamWorkerTest, BacklogIsStreamedInOrderAfterASlowLoad) {
    *load_gate = std::make_unique<std::promise<void>>();
    // The gate is set before start(), so the load cannot slip through and the three blocks pile up
    // first. One hypothesis is then shown per block, in the order they were fed.
    FakeFamily::control().hypotheses = {"ab", "ac", "acd"};
    FakeFamily::control().final_text = "acd e";
    test_support::CapturedLogger log("audio::streaming");
    start();
    for (int i = 0; i < 3; ++i) router.feed(kBlock);
    EXPECT_TRUE(shown_texts().empty());
    (*load_gate)->set_value();
    auto answer = finish();
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(*answer, std::optional<std::string>{"acd e"});
    // "ab" → "ac" keeps the length and is still shown.
    const auto texts = shown_texts();
    ASSERT_EQ(texts.size(), 3u);
    EXPECT_NE(texts[0].find(R"("displayText":"ab")"), std::string::npos) << texts[0];
    EXPECT_NE(texts[1].find(R"("displayText":"ac")"), std::string::npos) << texts[1];
    EXPECT_NE(texts[2].find(R"("displayText":"acd")"), std::string::npos) << texts[2];
    EXPECT_TRUE(log.has(spdlog::level::info, "[StreamingWorker] Finalized, emitting final text: 5 bytes"));
    EXPECT_TRUE(log.has(spdlog::level::debug, "[StreamingWorker] Final text: acd e"));
    // The recognized text may appear in the log at debug level only; lines at info and above give
    // no more than its length, here 5 bytes.
    for (const auto& [level, line] : log.lines()) {
        if (level >= spdlog::level::info) {
            EXPECT_EQ(line.find("acd e"), std::string::npos) << line;
        }
    }
    EXPECT_TRUE(log.has(spdlog::level::info, "[StreamingWorker] Stream ended for scene: scene"));
}

// Dropping the stream resets the engine once; Cancel resets it before that.
TEST_F(StreamWorkerTest, CancelResetsTheStreamAClosedQueueOnlyDropsIt) {
    struct Case {
        bool cancel;
        int resets;
    };
    for (const Case c : {Case{true, 2}, Case{false, 1}}) {
        // The counter is shared by both cases, so it starts again from 0.
        FakeFamily::control().resets = 0;
        start();
        router.feed(kBlock);
        if (c.cancel) {
            auto sender = router.take();
            ASSERT_TRUE(sender.has_value());
            ASSERT_TRUE(sender->send(StreamCmd{StreamCmd::Cancel{}}).ok());
        } else {
            (void)router.open();  // drops the worker's queue
        }
        // The reset caused by dropping the stream happens on the worker's thread, so the count is
        // complete only after the join.
        worker.join();
        EXPECT_EQ(FakeFamily::control().resets, c.resets) << (c.cancel ? "cancel" : "closed queue");
    }
}

// The worker still replies when finalizing fails, so the outer optional has a value and only the
// inner one is empty.
TEST_F(StreamWorkerTest, FailedFinalizeAnswersNoText) {
    FakeFamily::control().stream_finalize_status = 3;
    start();
    router.feed(kBlock);
    auto answer = finish();
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(*answer, std::nullopt);
}

// A worker that cannot stream must go on reading the queue: if it just ended, EndOfStream would
// get no reply and finish() would return the outer nullopt.
TEST_F(StreamWorkerTest, AModelThatCannotStreamDrainsAndAnswersNoText) {
    FakeFamily::control().stream_validate_status = 2;
    test_support::CapturedLogger log("audio::streaming");
    start();
    router.feed(kBlock);
    auto answer = finish();
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(*answer, std::nullopt);
    EXPECT_TRUE(log.has(spdlog::level::info, "[StreamingWorker] Model does not support streaming, draining channel"));
    EXPECT_TRUE(shown_texts().empty());
}

TEST_F(StreamWorkerTest, WithoutAModelTheWorkerEndsWithAnError) {
    struct Case {
        bool no_manager;
        std::string load_error;
        std::string error_text;
    };
    const Case cases[] = {
        {true, "", "ModelManager not available"},
        {false, "disk gone", "disk gone"},
    };
    for (const auto& c : cases) {
        // Cleared so that exactly one error is expected in each case.
        sink->clear();
        if (c.no_manager) {
            auto guard = services.model_manager->lock();
            (*guard)->reset();
        }
        *models.load_error = c.load_error;
        if (!c.load_error.empty()) {
            // The first case emptied the optional, so the second needs a new manager, this time
            // with the plain options and not the loader from SetUp. The guard's block ends before
            // start().
            auto guard = services.model_manager->lock();
            (*guard)->emplace(services.settings, models.options());
        }
        start();
        auto answer = finish();  // the worker is gone: the reply closes unanswered
        EXPECT_FALSE(answer.has_value());
        auto errors = sink->named("streaming-error");
        ASSERT_EQ(errors.size(), 1u);
        EXPECT_NE(errors[0].payload.find(c.error_text), std::string::npos) << errors[0].payload;
    }
}

}  // namespace
