/*
 * Runs the scene command that polishes text while passing progress records on to an event sink.
 * Records travel from the provider through a bounded channel to a forwarder, which emits each one
 * as an "llm-progress" event. A shared fixture makes the call either with the real client against
 * a fake server or with a provider whose records and answer the test sets beforehand. Tests then
 * compare the outcome with the events, the log lines and the number of statistics samples.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "commands/llm.h"
#include "src/polish/polish_fixture.h"
#include "support/recording_sink.h"
#include "support/spdlog_capture.h"

namespace {

using llm::progress::LlmProgressEvent;
using llm::progress::LlmStage;
using llm::provider::LlmResponse;
using test_support::chat_reply;
using test_support::HttpResponse;
using test_support::samples;
namespace cl = commands::llm;

// Stage and total are the same in each record, so tests tell records apart by their number. The
// modulo keeps the percentage within 0 to 99: record(20) reports 20, while record(100) would
// report 0.
LlmProgressEvent record(std::uint32_t current) {
    LlmProgressEvent event;
    event.stage = LlmStage::Generating;
    event.current = current;
    event.total = 100;
    event.percentage = static_cast<std::uint8_t>(current % 100);
    return event;
}

// Sends its records, then answers, or waits for the cancel flag when told
// to stall.
class ScriptedProvider : public llm::provider::LlmProvider {
public:
    std::vector<LlmProgressEvent> records;
    // The members are success, text, error and tokens used, in that order.
    LlmResponse response{true, "脚本", std::nullopt, 3};
    bool stall = false;
    // Mutable because the sending method is const, and atomic because a test polls it while the
    // command runs on another thread.
    mutable std::atomic<int> sent{0};

    utils::Result<bool> health_check(const http::CancelFlag&) const override { return true; }
    utils::Result<std::vector<std::string>> list_models(const http::CancelFlag&) const override {
        return std::vector<std::string>{};
    }
    utils::Result<LlmResponse> process_text(std::string_view, const llm::config::LlmConfig&,
                                            const http::CancelFlag&) const override {
        return response;
    }
    // Takes the sender by value, so this call holds its end of the channel until it returns. A
    // sender must be present whenever records is not empty, since it is dereferenced without a
    // check.
    utils::Result<LlmResponse> process_text_with_progress(std::string_view, const llm::config::LlmConfig&,
                                                          std::optional<llm::progress::ProgressSender> progress,
                                                          const http::CancelFlag& cancel) const override {
        for (const auto& r : records) {
            if (!progress->send(r)) return utils::fail("channel closed");
            // Counted only once send has returned, so a send still waiting for room in the channel
            // is not included.
            ++sent;
        }
        while (stall && !(cancel && cancel->load())) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        // A stalled call gets here only after the cancel flag was raised; with an empty flag the
        // loop above would go on without end.
        if (stall) return utils::fail("cancelled");
        return response;
    }
};

// A sink whose emits wait until opened.
class GatedSink : public test_support::RecordingSink {
public:
    utils::Result<void> emit(std::string_view name, const json::Value& payload) override {
        {
            std::unique_lock lock(mutex_);
            // The predicate covers both spurious wake-ups and a gate opened before the first emit.
            // Nothing closes the gate again, so later emits pass straight through.
            opened_.wait(lock, [&] { return open_; });
        }
        // Reached with the gate's mutex already released, so recording an event never holds up
        // open().
        return RecordingSink::emit(name, payload);
    }
    void open() {
        {
            std::lock_guard lock(mutex_);
            open_ = true;
        }
        // Notifying after the lock is released spares the woken thread from blocking on the mutex
        // at once.
        opened_.notify_all();
    }

private:
    std::mutex mutex_;
    std::condition_variable opened_;
    bool open_ = false;
};

class ProgressCommandTest : public test_support::PolishFlowTest {
protected:
    // Runs the command; the forwarder has finished when it returns.
    cl::LlmOutcome run(test_support::RecordingSink& sink, std::uint64_t timeout = 30, bool scripted = false,
                       std::string scene = "s1") {
        // The pool lives for this one call and is destroyed before the caller looks at the sink or
        // the log.
        platform::TaskPool tasks;
        cl::ProgressCall call{.events = sink, .tasks = tasks, .timeout_secs = timeout};
        // Without a factory set here the command builds its own service, which talks to the fake
        // server.
        if (scripted) call.make_service = scripted_factory();
        return cl::llm_process_text_for_scene_with_progress(services, statistics, call, scene, "你好", std::nullopt);
    }

    // The service shares the fixture's provider instead of owning a copy, so what a test sets on
    // it before the call is what the command meets. The lambda captures this, so it must not
    // outlive the fixture.
    cl::ServiceFactory scripted_factory() {
        return [this](llm::config::LlmConfig config, llm::config::ProviderMeta, llm::config::LlmProviderInstance) {
            return llm::LlmService{std::move(config), provider};
        };
    }

    std::shared_ptr<ScriptedProvider> provider = std::make_shared<ScriptedProvider>();
};

// The forwarder starts before anyone knows whether records will come, so both of its log lines
// appear, with a total of 0.
TEST_F(ProgressCommandTest, TheRealClientSendsNoRecordsAndTheCallIsRecorded) {
    test_support::CapturedLogger log;
    test_support::RecordingSink sink;
    auto outcome = run(sink);
    ASSERT_TRUE(outcome) << outcome.error();
    EXPECT_EQ(*outcome, (LlmResponse{true, "您好", std::nullopt, 7}));
    EXPECT_EQ(sent_system_prompt(), "整理");
    EXPECT_TRUE(sink.events().empty());
    EXPECT_TRUE(log.has(spdlog::level::info, "[LLM Progress Forward] 转发任务已启动，等待进度事件..."));
    EXPECT_TRUE(log.has(spdlog::level::info, "[LLM] Progress forwarding task completed, total events sent: 0"));
    EXPECT_EQ(samples(statistics), 1u);
}

// The first two failures come back as a value with success false and the input text unchanged; an
// unknown provider id is an error of the result itself. The log is captured from the start, so the
// missing start line counts for all three runs.
TEST_F(ProgressCommandTest, EarlyFailuresStartNoForwarder) {
    test_support::CapturedLogger log;
    test_support::RecordingSink sink;
    auto missing = run(sink, 30, false, "nope");
    ASSERT_TRUE(missing);
    EXPECT_EQ(*missing, (LlmResponse{false, "你好", "Scene not found", std::nullopt}));
    EXPECT_TRUE(log.has(spdlog::level::info, "[LLM] Scene nope not found"));

    edit([](config::AppConfig& app) { app.global_model_config.llm.provider_id.clear(); });
    auto unset = run(sink);
    ASSERT_TRUE(unset);
    EXPECT_EQ(*unset, (LlmResponse{false, "你好", "Global LLM not configured", std::nullopt}));
    EXPECT_TRUE(log.has(spdlog::level::info, "[LLM] Global LLM not configured for scene s1"));

    edit([](config::AppConfig& app) { app.global_model_config.llm.provider_id = "x"; });
    EXPECT_EQ(run(sink).error(), "未找到 Provider: x");
    EXPECT_FALSE(log.has(spdlog::level::info, "[LLM Progress Forward] 转发任务已启动，等待进度事件..."));
    EXPECT_TRUE(server.requests().empty());
    EXPECT_EQ(samples(statistics), 0u);
}

// Twenty records are more than the sixteen the channel holds, so order has to survive a full queue
// too. Event 0 carries record(1) and event 19 carries record(20).
TEST_F(ProgressCommandTest, RecordsBecomeEventsInOrder) {
    for (std::uint32_t i = 1; i <= 20; ++i) provider->records.push_back(record(i));
    test_support::RecordingSink sink;
    auto outcome = run(sink, 30, true);
    ASSERT_TRUE(outcome) << outcome.error();
    EXPECT_EQ(outcome->text, "脚本");
    const auto events = sink.named("llm-progress");
    ASSERT_EQ(events.size(), 20u);
    for (std::uint32_t i = 0; i < 20; ++i)
        EXPECT_EQ(events[i].payload, json::write_compact(json::to_value(record(i + 1))));
    EXPECT_EQ(samples(statistics), 1u);
}

TEST_F(ProgressCommandTest, ASendWaitsWhileSixteenRecordsAreQueued) {
    for (std::uint32_t i = 1; i <= 30; ++i) provider->records.push_back(record(i));
    // Declared before the pool and therefore destroyed after it.
    GatedSink sink;
    platform::TaskPool tasks;
    cl::ProgressCall call{.events = sink, .tasks = tasks, .timeout_secs = 30, .make_service = scripted_factory()};
    // The command needs its own thread because it cannot finish while the gate is closed.
    std::thread command([&] {
        auto outcome = cl::llm_process_text_for_scene_with_progress(services, statistics, call, "s1", "你好", {});
        EXPECT_TRUE(outcome);
    });
    // The forwarder holds one record in its emit, sixteen wait in the channel.
    for (int i = 0; i < 200 && provider->sent < 17; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // The polling loop stops as soon as it sees 17, so this pause gives an eighteenth send the
    // time to show up if the channel let it through.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(provider->sent, 17);
    // Must come before the join: while the gate is closed the provider stays blocked in its
    // eighteenth send.
    sink.open();
    command.join();
    EXPECT_EQ(provider->sent, 30);
}

TEST_F(ProgressCommandTest, AFailingSinkDoesNotFailTheCommand) {
    test_support::CapturedLogger log;
    for (std::uint32_t i = 1; i <= 3; ++i) provider->records.push_back(record(i));
    test_support::RecordingSink sink;
    sink.fail_every_emit();
    auto outcome = run(sink, 30, true);
    ASSERT_TRUE(outcome) << outcome.error();
    EXPECT_TRUE(outcome->success);
    EXPECT_TRUE(log.has(spdlog::level::warn, "[LLM] Failed to emit progress event: sink refused the event"));
    // The total counts records handed to the sink, so the three refused ones are included.
    EXPECT_TRUE(log.has(spdlog::level::info, "[LLM] Progress forwarding task completed, total events sent: 3"));
}

TEST_F(ProgressCommandTest, ATimeOutRecordsNothingAndClosesTheChannel) {
    test_support::CapturedLogger log;
    provider->records = {record(1), record(2)};
    // The scripted call gives up its sender only by returning, which takes a raised cancel flag. A
    // finished forwarder therefore shows that the time-out also cancelled the call.
    provider->stall = true;
    test_support::RecordingSink sink;
    auto outcome = run(sink, 1, true);
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error(), "LLM 请求超时（1秒）");
    EXPECT_EQ(samples(statistics), 0u);
    // run() returned after the forwarder ended: the abandoned call let go
    // of the channel.
    EXPECT_EQ(sink.named("llm-progress").size(), 2u);
    EXPECT_TRUE(log.has(spdlog::level::info, "[LLM] Progress forwarding task completed, total events sent: 2"));
}

// The script name is compared with case, so "ZH-TW" leaves the text simplified. The last row is an
// unsuccessful answer, which still arrives as a value and keeps its text.
TEST_F(ProgressCommandTest, ConvertsOnlyASuccessfulResultForExactlyZhTw) {
    struct Case {
        const char* script;
        bool success;
        const char* text;
    };
    const Case cases[] = {
        {"zh-TW", true, "簡體中文"},
        {"ZH-TW", true, "简体中文"},
        {"zh-CN", true, "简体中文"},
        {"zh-TW", false, "简体中文"},
    };
    for (const auto& c : cases) {
        edit([&](config::AppConfig& app) { app.output_script = c.script; });
        provider->response = LlmResponse{c.success, "简体中文", std::nullopt, std::nullopt};
        test_support::RecordingSink sink;
        auto outcome = run(sink, 30, true);
        ASSERT_TRUE(outcome) << outcome.error();
        EXPECT_EQ(outcome->text, c.text) << c.script << " " << c.success;
    }
}

TEST_F(ProgressCommandTest, TheDefaultInstanceIsCalledWithoutAKey) {
    edit([](config::AppConfig& app) { app.global_model_config.llm.provider_id = "deepseek"; });
    test_support::RecordingSink sink;
    platform::TaskPool tasks;
    cl::ProgressCall call{.events = sink, .tasks = tasks, .timeout_secs = 30};
    // The catalogue row's address, pointed at the fake server; nothing else changed.
    call.make_service = [this](llm::config::LlmConfig config, llm::config::ProviderMeta meta,
                               llm::config::LlmProviderInstance instance) {
        // Compared before the address is overwritten below; afterwards the instance would no
        // longer equal the default one.
        EXPECT_EQ(instance, cl::default_instance("deepseek", meta));
        EXPECT_EQ(config.provider.base_url, meta.base_url);
        // Config and instance each carry the address, so both are redirected together.
        instance.base_url = config.provider.base_url = server.url("/v1");
        return llm::LlmService::from_provider_instance(std::move(config), std::move(meta), std::move(instance));
    };
    auto outcome = cl::llm_process_text_for_scene_with_progress(services, statistics, call, "s1", "你好", {});
    ASSERT_TRUE(outcome) << outcome.error();
    EXPECT_TRUE(outcome->success);
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    // header() yields a pointer, and null means that the request had no such header.
    EXPECT_EQ(requests[0].header("Authorization"), nullptr);
}

}  // namespace
