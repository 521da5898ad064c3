/*
 * Tests the path from a queued stretch of speech to delivered text. PendingTaskQueue holds the
 * waiting tasks, start_next_task moves one of them onto a thread, and the thread sends a
 * RecognitionResult back through a channel. deliver_result then turns that result into window
 * events and preview text. The active count ties the two ends together: a start raises it, a
 * delivery lowers it, and no task starts while it is above zero. Most tests put a scripted
 * recogniser in RecognitionContext, and the last one runs the real engine on a planted model.
 */
#include "audio/recognition_task.h"

#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "services/install.h"
#include "support/recording_sink.h"
#include "support/sensevoice_planted.h"
#include "support/spdlog_capture.h"

namespace {

using audio::capture::DeliveryForm;
using audio::capture::PendingTaskQueue;
using audio::capture::RecognitionContext;
using audio::capture::RecognitionKind;
using audio::capture::RecognitionResult;
using audio::capture::RecognitionTask;
using commands::transcribe::TranscribeResultInternal;

// Leaves start_ms, end_ms and generation at their defaults. Results of these tasks carry
// generation 0, which is why the queue test below delivers with 0.
RecognitionTask task_of(std::uint32_t index, RecognitionKind kind, std::size_t samples = 4, std::uint32_t version = 1) {
    RecognitionTask task;
    task.samples.assign(samples, 0.0f);
    task.segment_index = index;
    task.version = version;
    task.kind = kind;
    return task;
}

// Lists the waiting segments in queue order, so one comparison checks both which tasks are left
// and their order.
std::vector<std::uint32_t> indices(const PendingTaskQueue& queue) {
    std::vector<std::uint32_t> out;
    for (const auto& task : queue.tasks()) out.push_back(task.segment_index);
    return out;
}

// Position belongs to the segment and content to the latest push. The third push brings segment 0
// as a final with 8 samples and version 3; it overwrites the partial in front of segment 1 instead
// of joining the end.
TEST(PendingTaskQueue, ATaskOfAWaitingSegmentTakesItsPlace) {
    PendingTaskQueue queue;
    queue.push(task_of(0, RecognitionKind::Partial));
    queue.push(task_of(1, RecognitionKind::Partial));
    queue.push(task_of(0, RecognitionKind::Final, 8, 3));
    ASSERT_EQ(indices(queue), (std::vector<std::uint32_t>{0, 1}));
    EXPECT_EQ(queue.tasks()[0].kind, RecognitionKind::Final);
    EXPECT_EQ(queue.tasks()[0].version, 3u);
    EXPECT_EQ(queue.tasks()[0].samples.size(), 8u);

    // Segment 0 comes out first although its present content was pushed last, because a
    // replacement keeps the place of the task it replaces.
    auto oldest = queue.take_oldest();
    ASSERT_TRUE(oldest.has_value());
    EXPECT_EQ(oldest->segment_index, 0u);
    EXPECT_EQ(indices(queue), (std::vector<std::uint32_t>{1}));
}

// Eight waiting tasks are the limit at which a push has to drop something. The victim is the
// partial nearest the end, whatever the kind of the newcomer. With no partial waiting, a partial
// newcomer is itself dropped, while a final is added beyond the limit, since losing a final would
// lose its text.
TEST(PendingTaskQueue, AFullQueueDropsAPartialNeverAFinal) {
    struct Case {
        const char* name;
        const char* waiting;  // kind of segments 0..7: 'p' partial, 'f' final
        RecognitionKind pushed;
        std::vector<std::uint32_t> after;
    };
    // In the third row, "ppppfpff" has partials at 0 to 3 and at 5. Segment 5 is the newest of
    // them, so it goes even though finals 6 and 7 stand behind it, and 8 joins the end: 0, 1, 2,
    // 3, 4, 6, 7, 8. In the fourth row nothing may go, so nine tasks wait.
    const Case cases[] = {
        {"the newest partial goes", "pppppppp", RecognitionKind::Partial, {0, 1, 2, 3, 4, 5, 6, 8}},
        {"a final newcomer also takes a partial's place", "pppppppp", RecognitionKind::Final, {0, 1, 2, 3, 4, 5, 6, 8}},
        {"finals behind the partial stay", "ppppfpff", RecognitionKind::Final, {0, 1, 2, 3, 4, 6, 7, 8}},
        {"all finals: a final is kept", "ffffffff", RecognitionKind::Final, {0, 1, 2, 3, 4, 5, 6, 7, 8}},
        {"all finals: a partial is dropped", "ffffffff", RecognitionKind::Partial, {0, 1, 2, 3, 4, 5, 6, 7}},
    };
    for (const Case& c : cases) {
        PendingTaskQueue queue;
        // Each index is used once, so no push replaces a waiting task and the queue holds exactly
        // eight before the push under test.
        for (std::uint32_t i = 0; i < 8; ++i) {
            queue.push(task_of(i, c.waiting[i] == 'f' ? RecognitionKind::Final : RecognitionKind::Partial));
        }
        queue.push(task_of(8, c.pushed));
        EXPECT_EQ(indices(queue), c.after) << c.name;
    }
}

// Answers from a list, one per call; records what it was asked.
struct FakeRecognizer {
    // Held through a shared pointer because the recogniser runs on the task's thread while the
    // test keeps its own handle to read the recorded calls afterwards.
    struct State {
        std::mutex mutex;
        // Needs an entry for each call that will be made: the recogniser takes the front without
        // checking, and front() on an empty deque is undefined.
        std::deque<utils::Result<TranscribeResultInternal>> answers;
        std::vector<std::size_t> sample_counts;
        std::vector<std::string> scenes;
    };
    std::shared_ptr<State> state = std::make_shared<State>();

    // The fixed numbers are 123 ms of processing and 500 ms of audio, which the speed test expects
    // back as 0.123 and 0.5 seconds. The list is filled without the lock, so answers have to be
    // queued before a task starts.
    void answer(std::string text) {
        state->answers.push_back(TranscribeResultInternal{std::move(text), "model-a", "Auto", 123, 500});
    }
    void fail(std::string text) { state->answers.push_back(utils::fail(std::move(text))); }

    audio::capture::Recognizer recognizer() const {
        // Captures the pointer by value, so the callable owns a share of the state and stays valid
        // when it is copied to another thread. That share is also counted in the use_count test.
        return [state = state](config::AppServices&, std::span<const float> samples, const std::string& scene,
                               events::EventSink*) -> utils::Result<TranscribeResultInternal> {
            std::lock_guard lock(state->mutex);
            state->sample_counts.push_back(samples.size());
            state->scenes.push_back(scene);
            // The answer is moved out before pop_front destroys its slot.
            auto next = std::move(state->answers.front());
            state->answers.pop_front();
            return next;
        };
    }
};

// Owns copies of the strings, because the callback receives them by reference.
struct SpeedRecord {
    std::string model;
    std::string device;
    double audio_seconds;
    double processing_seconds;
};

class RecognitionTasks : public ::testing::Test {
protected:
    // record_speed stays unset here; the one test that needs a tracker installs it.
    RecognitionTasks() {
        context.services = std::make_shared<config::AppServices>();
        context.events = sink;
        context.preview_text = preview;
        context.recognize = fake.recognizer();
    }

    // Runs the task on its thread and waits for its result.
    RecognitionResult run(RecognitionTask task) {
        // The task gets a channel of its own, so the result received can only be this task's. The
        // wait is bounded, so a thread that never answers fails the test instead of hanging it.
        auto [sender, receiver] = utils::channel::unbounded<RecognitionResult>();
        audio::capture::spawn_recognition_task(sender, std::move(task), context, "scene-7");
        auto result = receiver.recv_timeout(std::chrono::seconds(30));
        // EXPECT rather than ASSERT, because gtest's ASSERT macros need a function that returns
        // void. After a failure the caller gets a default result, so nothing empty is
        // dereferenced.
        EXPECT_TRUE(result.ok() && result->has_value());
        return result.ok() && result->has_value() ? std::move(**result) : RecognitionResult{};
    }

    // The inner * reaches the lock's guard and the outer one the string. The text is copied while
    // the guard still lives, as it is released at the end of the expression.
    std::string preview_text() { return **preview->lock(); }

    std::shared_ptr<test_support::RecordingSink> sink = std::make_shared<test_support::RecordingSink>();
    std::shared_ptr<locks::Mutex<std::string>> preview = std::make_shared<locks::Mutex<std::string>>();
    FakeRecognizer fake;
    RecognitionContext context;
};

// Gives each field a different value, so a mix-up between two of them would show. The 8000
// samples, at 16 to the millisecond, make the 500 ms of the log line.
TEST_F(RecognitionTasks, AResultCarriesTheTaskAndTheText) {
    fake.answer("hello");
    RecognitionTask task = task_of(3, RecognitionKind::Partial, 8000, 9);
    task.start_ms = 1000;
    task.end_ms = 1500;
    task.generation = 4;
    test_support::CapturedLogger log("audio::capture");
    const RecognitionResult result = run(task);
    EXPECT_EQ(result.text, "hello");
    EXPECT_EQ(result.start_ms, 1000u);
    EXPECT_EQ(result.end_ms, 1500u);
    EXPECT_EQ(result.segment_index, 3u);
    EXPECT_EQ(result.version, 9u);
    EXPECT_EQ(result.kind, RecognitionKind::Partial);
    EXPECT_EQ(result.generation, 4u);
    EXPECT_EQ(fake.state->sample_counts, std::vector<std::size_t>{8000});
    EXPECT_EQ(fake.state->scenes, std::vector<std::string>{"scene-7"});
    EXPECT_TRUE(log.has(spdlog::level::debug, "[RecognitionTask] 🟠 任务启动: segment=3, kind=Partial, 音频 500ms"));
}

// Whoever receives the result may drop the last hold on the services (and
// the model in them) at once; the finished thread must hold none by then.
TEST_F(RecognitionTasks, TheThreadLetsGoOfTheServicesBeforeTheResultArrives) {
    fake.answer("hello");
    run(task_of(0, RecognitionKind::Final));
    // Read straight after run() returns, with no wait. A thread that sent first and released its
    // copies later would make these counts too high on some runs.
    EXPECT_EQ(context.services.use_count(), 1);
    EXPECT_EQ(preview.use_count(), 2);  // the fixture and its context
    EXPECT_EQ(fake.state.use_count(), 2);
}

// Ten samples are 0.625 ms, which whole milliseconds cut to 0. The ratio of elapsed time to audio
// length must still not divide by zero.
TEST_F(RecognitionTasks, ATenSampleTaskLogsZeroMilliseconds) {
    fake.answer("");
    test_support::CapturedLogger log("audio::capture");
    run(task_of(0, RecognitionKind::Final, 10));
    EXPECT_TRUE(log.has(spdlog::level::debug, "[RecognitionTask] 🟠 任务启动: segment=0, kind=Final, 音频 0ms"));
    bool ratio_over_one = false;
    // The elapsed time differs from run to run, so only the fixed parts are matched: rfind with
    // position 0 accepts the text at the very start of the line, and find looks for the zero
    // length after it.
    for (const auto& [level, text] : log.lines()) {
        // Elapsed ÷ max(0, 1): the ratio is the elapsed time itself.
        if (text.rfind("[RecognitionTask] 🟢 任务完成: segment=0, 总耗时 ", 0) == 0 && text.find("(音频 0ms, 比值 ") != std::string::npos) {
            ratio_over_one = true;
        }
    }
    EXPECT_TRUE(ratio_over_one);
}

TEST_F(RecognitionTasks, ASuccessIsTimedWhenTheTrackerIsThere) {
    std::vector<SpeedRecord> records;
    std::mutex mutex;
    // Captures locals by reference, which holds because run() waits for each task's result before
    // the test goes on.
    context.record_speed = [&](const std::string& model, const std::string& device, double audio, double processing) {
        std::lock_guard lock(mutex);
        records.push_back({model, device, audio, processing});
    };
    fake.answer("timed");
    fake.fail("engine broke");
    run(task_of(0, RecognitionKind::Final));
    run(task_of(1, RecognitionKind::Final));
    ASSERT_EQ(records.size(), 1u);  // only the success
    EXPECT_EQ(records[0].model, "model-a");
    EXPECT_EQ(records[0].device, "Auto");
    // Milliseconds become seconds: 500 / 1000 is 0.5 and 123 / 1000 is 0.123.
    EXPECT_DOUBLE_EQ(records[0].audio_seconds, 0.5);
    EXPECT_DOUBLE_EQ(records[0].processing_seconds, 0.123);

    // Without the tracker the text still comes back.
    context.record_speed = {};
    fake.answer("untimed");
    EXPECT_EQ(run(task_of(2, RecognitionKind::Final)).text, "untimed");
}

// A failed task still sends a result, with its segment index and no text. The active count is
// lowered on delivery, so a task that sent nothing would leave the queue waiting for it.
TEST_F(RecognitionTasks, AFailureSendsStreamingErrorAndAnEmptyText) {
    fake.fail("Failed to get model: no global model");
    test_support::CapturedLogger log("audio::capture");
    const RecognitionResult result = run(task_of(2, RecognitionKind::Final));
    EXPECT_EQ(result.text, "");
    EXPECT_EQ(result.segment_index, 2u);
    const auto errors = sink->named("streaming-error");
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].payload, R"({"error":"Failed to get model: no global model","savedText":""})");
    EXPECT_EQ(errors[0].window, "");  // every window
    EXPECT_TRUE(log.has(spdlog::level::err, "[Partial/Final] Recognition error: Failed to get model: no global model"));
}

// The recogniser is not called at all, as the empty sample_counts shows. The problem goes to the
// log only, yet a result still arrives.
TEST_F(RecognitionTasks, WithoutServicesTheTextIsEmptyAndNoErrorEventIsSent) {
    context.services.reset();
    test_support::CapturedLogger log("audio::capture");
    EXPECT_EQ(run(task_of(0, RecognitionKind::Partial)).text, "");
    EXPECT_TRUE(fake.state->sample_counts.empty());
    EXPECT_TRUE(sink->events().empty());
    EXPECT_TRUE(log.has(spdlog::level::err, "[Partial/Final] AppServices not available"));
}

TEST_F(RecognitionTasks, AResultForAGoneLoopIsLogged) {
    fake.answer("lost");
    test_support::CapturedLogger log("audio::capture");
    auto channel = utils::channel::unbounded<RecognitionResult>();
    // The sender is kept while the block below destroys the receiver. This happens before the task
    // is spawned, so its send is bound to find the other end gone.
    auto sender = std::move(channel.first);
    { auto dropped = std::move(channel.second); }
    audio::capture::spawn_recognition_task(sender, task_of(0, RecognitionKind::Final), context, "s");
    // No result can arrive to wait for, so the log is polled every 5 ms, for 30 seconds at most.
    // The check after the loop turns a timeout into a failure.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!log.has(spdlog::level::err, "[Partial/Final] Failed to send recognition result") &&
           std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_TRUE(log.has(spdlog::level::err, "[Partial/Final] Failed to send recognition result"));
}

// The default times lie 2500 ms apart, which gives the "duration":2.5 of the expected payloads.
// Generation 1 matches the one most tests pass to deliver_result.
RecognitionResult result_of(RecognitionKind kind, std::string text, std::uint64_t start_ms = 1000,
                            std::uint64_t end_ms = 3500, std::uint64_t generation = 1) {
    return {std::move(text), start_ms, end_ms, 0, 2, kind, generation};
}

// A partial gives one event, for the float panel. A final gives two: the panel update and a
// transcription-result for every window. Payloads are compared as whole strings, so a changed key
// order fails too.
TEST_F(RecognitionTasks, PayloadsKeepTheirKeyOrderAndTargets) {
    std::size_t active = 1;
    audio::capture::deliver_result(result_of(RecognitionKind::Partial, "hel"), DeliveryForm::Recording, 1, active,
                                   context);
    // Set again because the delivery above counted its task as finished.
    active = 1;
    audio::capture::deliver_result(result_of(RecognitionKind::Final, "hello"), DeliveryForm::Recording, 1, active,
                                   context);
    const auto events = sink->events();
    ASSERT_EQ(events.size(), 3u);
    EXPECT_EQ(events[0].name, "streaming-partial-update");
    EXPECT_EQ(events[0].window, "float-panel");
    EXPECT_EQ(events[0].payload, R"({"segmentIndex":0,"version":2,"text":"hel","startMs":1000,"endMs":3500})");
    EXPECT_EQ(events[1].name, "streaming-final-update");
    EXPECT_EQ(events[1].window, "float-panel");
    EXPECT_EQ(events[1].payload, R"({"segmentIndex":0,"version":2,"text":"hello","startMs":1000,"endMs":3500})");
    EXPECT_EQ(events[2].name, "transcription-result");
    EXPECT_EQ(events[2].window, "");
    EXPECT_EQ(events[2].payload, R"({"text":"hello","duration":2.5})");
    EXPECT_EQ(preview_text(), "hello");  // partials leave the preview alone
}

TEST_F(RecognitionTasks, FinalsJoinThePreviewTextWithOneSpace) {
    for (DeliveryForm form : {DeliveryForm::Recording, DeliveryForm::StopWait}) {
        **preview->lock() = "";
        // Starts at 0 on purpose: the count is unsigned, so a plain decrement would wrap to a huge
        // value and block further starts.
        std::size_t active = 0;
        audio::capture::deliver_result(result_of(RecognitionKind::Final, "hello"), form, 1, active, context);
        audio::capture::deliver_result(result_of(RecognitionKind::Final, "world"), form, 1, active, context);
        EXPECT_EQ(preview_text(), "hello world");
        EXPECT_EQ(active, 0u);  // never below 0
    }
}

// The panel update goes out in both forms, but transcription-result is left out in StopWait when
// the text is empty. The preview must stay exactly "kept", without a joining space at its end.
TEST_F(RecognitionTasks, AnEmptyFinalIsAnnouncedOnlyDuringTheRecording) {
    struct Case {
        DeliveryForm form;
        std::vector<std::string> events;
    };
    const Case cases[] = {
        {DeliveryForm::Recording,
         {R"(streaming-final-update {"segmentIndex":0,"version":2,"text":"","startMs":1000,"endMs":3500})",
          R"(transcription-result {"text":"","duration":2.5})"}},
        {DeliveryForm::StopWait,
         {R"(streaming-final-update {"segmentIndex":0,"version":2,"text":"","startMs":1000,"endMs":3500})"}},
    };
    for (const Case& c : cases) {
        sink->clear();
        **preview->lock() = "kept";
        std::size_t active = 1;
        audio::capture::deliver_result(result_of(RecognitionKind::Final, ""), c.form, 1, active, context);
        std::vector<std::string> names;
        for (const auto& event : sink->events()) names.push_back(event.name + " " + event.payload);
        EXPECT_EQ(names, c.events);
        EXPECT_EQ(preview_text(), "kept");
        EXPECT_EQ(active, 0u);
    }
}

// The result is of generation 3 while the recording is 4. Its delivery must leave the active count
// alone as well: lowering it would let a second task start beside the one still running.
TEST_F(RecognitionTasks, AResultOfAnEarlierRecordingIsDropped) {
    **preview->lock() = "new recording";
    std::size_t active = 1;  // the new recording's running task
    test_support::CapturedLogger log("audio::capture");
    for (DeliveryForm form : {DeliveryForm::Recording, DeliveryForm::StopWait}) {
        audio::capture::deliver_result(result_of(RecognitionKind::Final, "old words", 0, 100, 3), form, 4, active,
                                       context);
    }
    EXPECT_TRUE(sink->events().empty());
    EXPECT_EQ(preview_text(), "new recording");
    EXPECT_EQ(active, 1u);
    EXPECT_TRUE(log.has(spdlog::level::debug,
                        "[Partial/Final] Dropped a result of an earlier recording: index=0, version=2"));
}

TEST_F(RecognitionTasks, InfoLinesCarryLengthsNotText) {
    test_support::CapturedLogger log("audio::capture", spdlog::level::info);
    for (DeliveryForm form : {DeliveryForm::Recording, DeliveryForm::StopWait}) {
        std::size_t active = 1;
        audio::capture::deliver_result(result_of(RecognitionKind::Final, "secret dictation"), form, 1, active,
                                       context);
    }
    // "secret dictation" has 16 characters. The first line gives the preview's total after the
    // first delivery. The second gives only the length added: by then the preview holds 16 + 1 +
    // 16 = 33.
    EXPECT_TRUE(log.has(spdlog::level::info, "[Partial/Final] Appended to preview_text, total 16 chars"));
    EXPECT_TRUE(log.has(spdlog::level::info, "[Stop] Appended to preview_text: 16 chars"));
    for (const auto& [level, text] : log.lines()) EXPECT_EQ(text.find("secret"), std::string::npos) << text;
}

TEST_F(RecognitionTasks, WithoutAPreviewTheEventsStillGo) {
    context.preview_text.reset();
    std::size_t active = 1;
    audio::capture::deliver_result(result_of(RecognitionKind::Final, "x"), DeliveryForm::Recording, 1, active,
                                   context);
    EXPECT_EQ(sink->events().size(), 2u);
    EXPECT_EQ(active, 0u);
}

TEST_F(RecognitionTasks, TheQueueStartsOneTaskAtATime) {
    fake.answer("first");
    fake.answer("second");
    PendingTaskQueue queue;
    queue.push(task_of(0, RecognitionKind::Final));
    queue.push(task_of(1, RecognitionKind::Final));
    auto [sender, receiver] = utils::channel::unbounded<RecognitionResult>();
    std::size_t active = 0;
    ASSERT_TRUE(audio::capture::start_next_task(queue, active, sender, context, "s"));
    EXPECT_EQ(active, 1u);
    // Refused because one task is active, and the refusal must leave the waiting task in the
    // queue.
    EXPECT_FALSE(audio::capture::start_next_task(queue, active, sender, context, "s"));
    EXPECT_EQ(queue.size(), 1u);

    auto first = receiver.recv_timeout(std::chrono::seconds(30));
    ASSERT_TRUE(first.ok() && first->has_value());
    audio::capture::deliver_result(**first, DeliveryForm::Recording, 0, active, context);
    EXPECT_EQ(active, 0u);
    ASSERT_TRUE(audio::capture::start_next_task(queue, active, sender, context, "s"));
    EXPECT_TRUE(queue.empty());

    // The waiting result is delivered by the next poll.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // deliver_waiting_results handles what has already arrived, so it is called again until the
    // second result has brought the count down to 0.
    while (active != 0 && std::chrono::steady_clock::now() < deadline) {
        audio::capture::deliver_waiting_results(receiver, DeliveryForm::Recording, 0, active, context);
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    EXPECT_EQ(active, 0u);
    EXPECT_EQ(preview_text(), "first second");
    // Nothing is active now, so the refusal comes from the empty queue.
    EXPECT_FALSE(audio::capture::start_next_task(queue, active, sender, context, "s"));
}

// The default recogniser: the engine on the planted sensevoice model.
TEST(RecognitionTaskEngine, RecognisesOnTheGlobalModel) {
    test_support::PlantedModel planted;
    auto services = std::make_shared<config::AppServices>();
    // The name "planted" and the key "Q8_0" must equal the pair set as asr_model below, as that
    // pair selects the model.
    auto preset = presets::ModelPreset::asr_preset({.id = "planted", .name = "planted"});
    preset.quant_paths = {{"Q8_0", planted.write("planted-Q8_0.gguf")}};
    (*services->settings->lock())->global_model_config.asr_model = {"planted", "Q8_0"};
    // The scan offers just the planted preset and the catalogue is empty, so the outcome does not
    // depend on models installed on the machine.
    model_manager::install_model_manager(*services, {.loader = {}, .clock = {}, .sources = {
        .scan = [preset] { return std::vector<presets::ModelPreset>{preset}; },
        .catalogue = [] { return std::vector<presets::ModelPreset>{}; },
        .model_path = {}}});
    auto sink = std::make_shared<test_support::RecordingSink>();
    RecognitionContext context;
    // recognize is left unset, which is what brings in the default recogniser.
    context.services = services;
    context.events = sink;

    RecognitionTask task = task_of(0, RecognitionKind::Final);
    // Two half-second tones, 400 Hz then 2500 Hz, which the planted model reads as "a" and "b".
    task.samples = test_support::concat(test_support::tone(400.0f, 0.5f), test_support::tone(2500.0f, 0.5f));
    auto [sender, receiver] = utils::channel::unbounded<RecognitionResult>();
    audio::capture::spawn_recognition_task(sender, std::move(task), context, "scene-1");
    // Waits longer than the scripted tests because the model is loaded during this first
    // recognition; the single asr-model-loaded event confirms the load.
    auto result = receiver.recv_timeout(std::chrono::seconds(60));
    ASSERT_TRUE(result.ok() && result->has_value());
    EXPECT_EQ((*result)->text, "a b");
    EXPECT_EQ(sink->named("asr-model-loaded").size(), 1u);
}

}  // namespace
