/*
 * Sends commands by name through the dispatcher and checks the answers, as well as the thread,
 * window or plugin that dealt with them. A harness holds the context, services, windows, plugins,
 * recorded events and a main loop that moves only when a test runs it. Most tests send a JSON
 * payload and compare the answer as text, which is either JSON or "error: " and a message.
 * Together they fix the order of the steps: the grant is asked first, then the command is looked
 * up, its arguments are read in turn, and only then does the body run.
 */
#include "dispatcher/dispatcher.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <chrono>
#include <future>
#include <new>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "config/settings.h"
#include "dispatcher/arguments.h"
#include "services/install.h"
#include "src/dispatcher/harness.h"
#include "support/model_tree.h"
#include "support/poison.h"

namespace {

using namespace std::chrono_literals;
using test_support::DispatchHarness;

// GoogleTest builds a new fixture for each test, so services, windows and recorded events start
// fresh. The base class supplies the home folder that some payloads point into.
class DispatcherTest : public test_support::ModelTreeTest {
protected:
    DispatchHarness app;

    // The default payload is an object without keys, which is enough for commands that take no
    // arguments.
    std::string answer(const std::string& name, const std::string& payload = "{}") {
        return app.answer_text(name, payload);
    }
};

// Names are matched exactly: a capital letter or a trailing space is enough to miss.
TEST_F(DispatcherTest, UnknownNamesAreNotFoundAndRunNothing) {
    const char* const names[] = {"Config_exists", "config_exists ", "download_llm_model", "config", "no_such_command_x"};
    for (const char* name : names) {
        SCOPED_TRACE(name);
        // The members are the name, the payload, the calling window (none here) and the responder.
        // The responder fails the test if it is called, because a handler that returns false must
        // not have answered as well.
        dispatcher::CommandCall call{name, "{}", nullptr, [](dispatcher::Answer) { FAIL() << "answered"; }};
        EXPECT_FALSE(dispatcher::invoke_handler(app.context, call));
        // The call is left to the caller, responder included.
        EXPECT_TRUE(call.respond);
        EXPECT_EQ(answer(name), std::string("error: Command ") + name + " not found");
    }
    // Nothing was queued for the main loop, so no body is still waiting to run later.
    EXPECT_EQ(app.main_loop.run_pending(), 0u);
    EXPECT_TRUE(app.events.events().empty());
}

TEST_F(DispatcherTest, ABodyThatThrowsIsAnsweredWithAnError) {
    struct Case {
        dispatcher::Runner run;
        std::string answer;
    };
    // Anything thrown by a body has to become an answer, or the caller would wait for ever.
    // Running out of memory has its own wording, other standard exceptions give their what(), and
    // a thrown int has no text to show.
    const Case cases[] = {
        {[](dispatcher::Invocation&, const dispatcher::Arguments&) -> dispatcher::Answer { throw std::bad_alloc(); },
         "error: command thrower failed: out of memory"},
        {[](dispatcher::Invocation&, const dispatcher::Arguments&) -> dispatcher::Answer {
             throw std::runtime_error("boom");
         },
         "error: command thrower failed: boom"},
        {[](dispatcher::Invocation&, const dispatcher::Arguments&) -> dispatcher::Answer { throw 7; },
         "error: command thrower failed: unknown exception"},
    };
    for (const Case& c : cases) {
        // Building the entry by hand and passing it to run_call skips the lookup by name, so a
        // body that throws can be tested without registering a command.
        dispatcher::CommandEntry entry;
        entry.name = "thrower";
        entry.run = c.run;
        entry.built = true;
        std::optional<dispatcher::Answer> got;
        dispatcher::CommandCall call{"thrower", "{}", nullptr, [&](dispatcher::Answer a) { got = std::move(a); }};
        // The answer is there as soon as run_call returns, so it can be checked without waiting.
        dispatcher::run_call(app.context, entry, call);
        ASSERT_TRUE(got.has_value());
        EXPECT_EQ(DispatchHarness::text_of(*got), c.answer);
    }
}

// "page" is given, so the error must name the second argument, by its key in the payload.
TEST_F(DispatcherTest, MissingKeyIsNamedAndTheBodyDoesNotRun) {
    EXPECT_EQ(answer("load_history_paged", R"({"page":1})"),
              "error: invalid args `pageSize` for command `load_history_paged`: "
              "command load_history_paged missing required key pageSize");
    // Both present: the arguments read, then the row's answer.
    EXPECT_EQ(answer("load_history_paged", R"({"page":1,"pageSize":2})"), "[]");
}

// Arguments are read in the order the command declares them, whatever their order in the payload,
// and reading stops at the first failure. In the second call modelId is good, so url is named and
// the equally wrong backend is not.
TEST_F(DispatcherTest, FirstBadArgumentWins) {
    // modelId missing and url of the wrong type: only modelId is named.
    EXPECT_EQ(answer("download_model_from_url", R"({"url":5})"),
              "error: invalid args `modelId` for command `download_model_from_url`: "
              "command download_model_from_url missing required key modelId");
    EXPECT_EQ(answer("download_model_from_url", R"({"modelId":"m","url":5,"backend":7})"),
              "error: invalid args `url` for command `download_model_from_url`: "
              "invalid type: integer `5`, expected a string");
    // A download that had started could have sent events; none shows that the body was not
    // reached.
    EXPECT_TRUE(app.events.events().empty());
}

// The same answer from the body for an absent, a null and a true flag shows that all three were
// read. Text is refused before the body is reached, so there the message is about the argument.
TEST_F(DispatcherTest, OptionalFlagAbsentNullOrText) {
    // No model manager: the body runs and says so.
    EXPECT_EQ(answer("load_model_by_id", R"({"modelId":"m"})"), "error: Model manager not initialized");
    EXPECT_EQ(answer("load_model_by_id", R"({"modelId":"m","skipMemoryCheck":null})"),
              "error: Model manager not initialized");
    EXPECT_EQ(answer("load_model_by_id", R"({"modelId":"m","skipMemoryCheck":true})"),
              "error: Model manager not initialized");
    EXPECT_EQ(answer("load_model_by_id", R"({"modelId":"m","skipMemoryCheck":"yes"})"),
              "error: invalid args `skipMemoryCheck` for command `load_model_by_id`: "
              "invalid type: string \"yes\", expected a boolean");
}

TEST_F(DispatcherTest, NumberRangesAndBytes) {
    struct Case {
        const char* name;
        const char* payload;
        const char* answer;
    };
    // Refused values lie just outside their type: 4294967296 for u32, 2147483648 for i32, 256 and
    // -1 for bytes. The smallest i32, -2147483648, is read and gets as far as the body. The time
    // stamp 18446744073709551615 is the largest u64, so it passes the argument check and fails
    // later, when it is bound for the database.
    const Case cases[] = {
        {"load_history_paged", R"({"page":4294967296,"pageSize":1})",
         "error: invalid args `page` for command `load_history_paged`: invalid value: integer `4294967296`, expected u32"},
        {"add_history_record", R"({"content":"c","duration":1,"wordCount":-1,"timestamp":1})",
         "error: invalid args `wordCount` for command `add_history_record`: invalid value: integer `-1`, expected u32"},
        // Read as u64, then refused by SQLite's signed 64-bit integers.
        {"add_history_record", R"({"content":"c","duration":1,"wordCount":1,"timestamp":18446744073709551615})",
         "error: Failed to insert record: parameter 2: integer 18446744073709551615 is larger than SQLite stores "
         "(9223372036854775807)"},
        {"tiloma_pick_apply", R"({"original":"o","value":"v","rank":2147483648})",
         "error: invalid args `rank` for command `tiloma_pick_apply`: invalid value: integer `2147483648`, expected i32"},
        // Read; with no desktop nothing can be pasted.
        {"tiloma_pick_apply", R"({"original":"o","value":"v","rank":-2147483648})", "error: ACCESSIBILITY_DENIED"},
        {"write_binary_file", R"({"relativePath":"f","data":[0,255,256]})",
         "error: invalid args `data` for command `write_binary_file`: invalid value: integer `256`, expected u8"},
        {"tiloma_save_wav", R"({"data":[0,-1]})",
         "error: invalid args `data` for command `tiloma_save_wav`: invalid value: integer `-1`, expected u8"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.payload);
        EXPECT_EQ(answer(c.name, c.payload), c.answer);
    }
}

TEST_F(DispatcherTest, RecordsAsObjectsOrArraysAndRepeatedKeys) {
    // The path is put into the JSON without escaping, so it must not contain a quote or a
    // backslash.
    const std::string missing = (home_ / "missing.wav").string();
    // Both forms reach the body, which fails on the file.
    const std::string request_object = answer("transcribe_audio", R"({"request":{"sceneId":"s","audioPath":")" + missing + R"("}})");
    const std::string request_array = answer("transcribe_audio", R"({"request":["s",")" + missing + R"(",null,null,null]})");
    // The body's own message is not spelled out; it is enough that it is no argument error and is
    // the same for both forms.
    EXPECT_FALSE(request_object.starts_with("error: invalid args")) << request_object;
    EXPECT_EQ(request_object, request_array);
    // Positional: every field up to the last one without a default.
    EXPECT_EQ(answer("transcribe_audio", R"({"request":["s","a.wav"]})"),
              "error: invalid args `request` for command `transcribe_audio`: "
              "invalid length 2, expected struct TranscribeRequest with 5 elements");
    // A record that names a key twice is refused, and so is an argument.
    EXPECT_EQ(answer("transcribe_audio", R"({"request":{"sceneId":"s","audioPath":"a","sceneId":"t"}})"),
              "error: invalid args `request` for command `transcribe_audio`: duplicate field `sceneId`");
    // The same rule one level up: here the payload itself repeats a key, where above it was the
    // record inside.
    EXPECT_EQ(answer("cancel_model_download", R"({"modelId":"a","modelId":"b"})"),
              "error: invalid args `modelId` for command `cancel_model_download`: duplicate field `modelId`");
    // Extra keys are ignored.
    EXPECT_EQ(answer("cancel_model_download", R"({"modelId":"a","other":[1,2],"zzz":null})"), "false");
    // Text where a record belongs is refused with the name of the record type, which differs from
    // command to command.
    EXPECT_EQ(answer("tiloma_set_settings", R"({"settings":"on"})"),
              "error: invalid args `settings` for command `tiloma_set_settings`: "
              "invalid type: string \"on\", expected struct TilomaSettings");
    EXPECT_EQ(answer("tiloma_memory_update", R"({"id":"a","patch":"on"})"),
              "error: invalid args `patch` for command `tiloma_memory_update`: "
              "invalid type: string \"on\", expected struct MemoryPatch");
    EXPECT_EQ(answer("tiloma_show_review", R"({"payload":"on"})"),
              "error: invalid args `payload` for command `tiloma_show_review`: "
              "invalid type: string \"on\", expected struct ReviewPayload");
    // An empty array is taken as the positional form with no values, so the complaint is about its
    // length and not its type.
    EXPECT_EQ(answer("tiloma_show_review", R"({"payload":[]})"),
              "error: invalid args `payload` for command `tiloma_show_review`: "
              "invalid length 0, expected struct ReviewPayload with 4 elements");
}

// A JSON array is a valid payload without keys, so the argument counts as missing. Text that is
// not JSON fails only once an argument is read, which is why a command without arguments still
// answers.
TEST_F(DispatcherTest, PayloadThatIsNotAnObject) {
    EXPECT_EQ(answer("cancel_model_download", "[\"a\"]"),
              "error: invalid args `modelId` for command `cancel_model_download`: "
              "command cancel_model_download missing required key modelId");
    const std::string broken = answer("cancel_model_download", "{\"modelId\":");
    // The reason after this prefix is the parser's own wording, so it is left out of the
    // comparison.
    EXPECT_TRUE(broken.starts_with("error: invalid args `modelId` for command `cancel_model_download`: ")) << broken;
    // A command without arguments reads nothing from it.
    EXPECT_EQ(answer("get_downloading_model_ids", "not json"), "[]");

    // start_with takes a whole call, which lets a test send bytes in place of text, and returns a
    // future for the answer.
    auto bytes = app.start_with({"cancel_model_download", dispatcher::BytesPayload{{1, 2}}, nullptr, {}});
    EXPECT_EQ(DispatchHarness::text_of(bytes.get()),
              "error: invalid args `modelId` for command `cancel_model_download`: command cancel_model_download "
              "expected a value for key modelId but the IPC call used a bytes payload");
    auto no_keys = app.start_with({"get_downloading_model_ids", dispatcher::BytesPayload{{1}}, nullptr, {}});
    EXPECT_EQ(DispatchHarness::text_of(no_keys.get()), "[]");
}

// The names are sent as zebra, Alpha, mid and must be stored as Alpha, mid, zebra: byte order,
// with capitals before small letters.
TEST_F(DispatcherTest, CustomPresetsArriveInNameOrder) {
    std::string config = json::to_compact(config::AppConfig::defaults());
    // Takes off the closing brace of the default config so that one more member can be added; the
    // text appended next closes it again. This works as long as the defaults do not write
    // llmPromptPresets themselves, since the key would then appear twice.
    config.pop_back();
    config += R"(,"llmPromptPresets":{"lightPolish":"","translate":"","professionalPolish":"","meetingSecretary":"",)"
              R"("customPresets":{"zebra":"z","Alpha":"A","mid":"m"}}})";
    ASSERT_EQ(answer("save_config", R"({"config":)" + config + "}"), "null");
    // The lock is held until the end of the test, so no further command that needs the settings
    // may be sent after this.
    auto settings = app.services.settings->lock();
    ASSERT_TRUE((**settings).llm_prompt_presets);
    std::vector<std::string> names;
    for (const auto& [name, prompt] : (**settings).llm_prompt_presets->custom_presets) names.push_back(name);
    EXPECT_EQ(names, (std::vector<std::string>{"Alpha", "mid", "zebra"}));
}

// The test's own thread plays the main thread, and a second thread stands in for the transport
// that delivers calls.
TEST_F(DispatcherTest, SyncBodiesRunOnTheMainThread) {
    std::promise<std::thread::id> answered_on;
    auto answered = answered_on.get_future();
    std::thread transport([&] {
        dispatcher::CommandCall call{"get_downloading_model_ids", "{}", nullptr, [&](dispatcher::Answer answer) {
                                         EXPECT_TRUE(answer.ok());
                                         answered_on.set_value(std::this_thread::get_id());
                                     }};
        // True means that the call was taken on, not that it has been answered.
        EXPECT_TRUE(dispatcher::invoke_handler(app.context, call));
    });
    // After the join the call is certain to have been handed over, so the checks below do not race
    // with it.
    transport.join();
    // Nothing ran on the transport's thread: the body waits for the main loop,
    // while an async command goes ahead.
    EXPECT_EQ(app.answer_text("get_custom_asr_model_dirs"), "[]");
    // Waiting for zero seconds just looks: a timeout means that there is no answer yet.
    EXPECT_EQ(answered.wait_for(0s), std::future_status::timeout);
    // Exactly one task was waiting, the body of the call above, and running it here puts the
    // answer on this thread.
    EXPECT_EQ(app.main_loop.run_pending(), 1u);
    EXPECT_EQ(answered.get(), std::this_thread::get_id());

    // Called on the main thread, it runs inline.
    bool inline_answer = false;
    // Queuing this call would leave the flag false, since nothing runs the main loop before the
    // check.
    dispatcher::CommandCall call{"config_exists", "{}", nullptr, [&](dispatcher::Answer) { inline_answer = true; }};
    EXPECT_TRUE(dispatcher::invoke_handler(app.context, call));
    EXPECT_TRUE(inline_answer);
}

TEST_F(DispatcherTest, BlockedAsyncBodyDoesNotDelayAnother) {
    // The manager has to be installed first, as its lock is what the test holds.
    model_manager::install_model_manager(app.services);
    // Declared outside the block because the answer can come only after the lock is released at
    // the block's end.
    std::future<dispatcher::Answer> blocked;
    {
        // Holding the model manager's lock keeps is_model_loaded waiting.
        auto held = app.services.model_manager->lock();
        ASSERT_TRUE(held.ok());
        blocked = app.start("is_model_loaded", R"({"modelId":"m"})");
        auto other = app.start("get_custom_asr_model_dirs");
        // The 60 seconds are an upper limit for slow machines and not a delay; the wait ends as
        // soon as the answer is there.
        ASSERT_EQ(other.wait_for(60s), std::future_status::ready);
        EXPECT_EQ(DispatchHarness::text_of(other.get()), "[]");
        // Looked at while the lock is still held. An answer by now would mean that the body had
        // not waited for it, and the test would prove nothing.
        EXPECT_EQ(blocked.wait_for(0s), std::future_status::timeout);
    }
    // The lock is free from here on, so the waiting body can finish; "false" because no such model
    // is loaded.
    ASSERT_EQ(blocked.wait_for(60s), std::future_status::ready);
    EXPECT_EQ(DispatchHarness::text_of(blocked.get()), "false");
}

// A failure that a body returns keeps its own text, without the "command ... failed" wording put
// round thrown exceptions.
TEST_F(DispatcherTest, BodyFailuresPassThroughUnchanged) {
    // Leaves the cache's lock in the state of one whose holder failed, so that the command's
    // attempt to lock it returns an error.
    test_support::poison(*app.services.asr_models_cache);
    EXPECT_EQ(answer("invalidate_asr_models_cache"),
              "error: Failed to lock cache: poisoned lock: another task failed inside");
}

// A plugin command is written "plugin:name|command", and the plugin is given only the part after
// the bar.
TEST_F(DispatcherTest, PluginCommandsGoToTheirPlugin) {
    std::vector<std::string> seen;
    app.plugins.add("keyhook", [&](std::string_view command, dispatcher::CommandCall& call) {
        // Returning false without answering says that the plugin does not know the command; the
        // caller then gets the "not found" answer under the full name.
        if (command != "is_listening") return false;
        seen.emplace_back(command);
        // A plugin answers through the call itself and then returns true to say that it has done
        // so.
        call.respond(json::Value(false));
        return true;
    });
    EXPECT_EQ(answer("plugin:keyhook|is_listening"), "false");
    EXPECT_EQ(seen, (std::vector<std::string>{"is_listening"}));
    EXPECT_EQ(answer("plugin:keyhook|no_such"), "error: Command plugin:keyhook|no_such not found");
    EXPECT_EQ(answer("plugin:other|is_listening"), "error: Command plugin:other|is_listening not found");
    // Without a bar there is no command part, so a plugin that exists is not enough.
    EXPECT_EQ(answer("plugin:keyhook"), "error: Command plugin:keyhook not found");
}

TEST_F(DispatcherTest, GrantsDecideBeforeAnythingRuns) {
    std::vector<std::pair<std::string, std::string>> asked;
    // Replaces the harness's grant check with one that notes each question and lets only the
    // window "main" through.
    app.context.grants = [&](std::string_view label, std::string_view command,
                             const dispatcher::Payload&) -> utils::Result<void> {
        asked.emplace_back(label, command);
        if (label == "main") return {};
        return utils::fail(fmt::format("Command {} not allowed by ACL", command));
    };
    auto main = app.windows.add("main");
    auto pick = app.windows.add("pick");
    EXPECT_EQ(app.answer_text("hide_window", "{}", pick), "error: Command hide_window not allowed by ACL");
    // The window received no request, so the refusal came before the body.
    EXPECT_TRUE(pick->requests().empty());
    // No plugin is registered in this test, yet the answer speaks of the grant and not of an
    // unknown command: the check comes before the lookup.
    EXPECT_EQ(app.answer_text("plugin:keyhook|is_listening", "{}", nullptr),
              "error: Command plugin:keyhook|is_listening not allowed by ACL");
    EXPECT_EQ(app.answer_text("hide_window", "{}", main), "null");
    // One question per call, in the order sent. A call without a window is asked about with an
    // empty label.
    EXPECT_EQ(asked, (std::vector<std::pair<std::string, std::string>>{
                         {"pick", "hide_window"}, {"", "plugin:keyhook|is_listening"}, {"main", "hide_window"}}));
}

TEST_F(DispatcherTest, WindowCommandsActOnTheCallingWindow) {
    auto main = app.windows.add("main");
    auto panel = app.windows.add("float-panel");
    EXPECT_EQ(app.answer_text("show_window", "{}", panel), "null");
    // Showing a window also brings it into focus, in this order.
    EXPECT_EQ(panel->requests(), (std::vector<std::string>{"show", "focus"}));
    // The other window stays untouched, so the command acts on the window passed with the call and
    // not on one picked by label.
    EXPECT_TRUE(main->requests().empty());
    EXPECT_EQ(app.answer_text("set_window_visible", R"({"visible":false})", panel), "null");
    EXPECT_FALSE(panel->visible);
    EXPECT_TRUE(main->requests().empty());

    // The argument is read before anything is asked of the window.
    EXPECT_EQ(app.answer_text("set_window_visible", R"({"visible":"yes"})", main),
              "error: invalid args `visible` for command `set_window_visible`: "
              "invalid type: string \"yes\", expected a boolean");
    EXPECT_EQ(app.answer_text("set_window_visible", "{}", main),
              "error: invalid args `visible` for command `set_window_visible`: "
              "command set_window_visible missing required key visible");
    // Still empty after two calls from this very window, as both failed on the argument.
    EXPECT_TRUE(main->requests().empty());

    for (const char* name : {"show_window", "hide_window"}) {
        EXPECT_EQ(app.answer_text(name, "{}", nullptr), "error: current webview is not a WebviewWindow");
    }
    // The argument is valid here, so the error can come only from the missing window.
    EXPECT_EQ(app.answer_text("set_window_visible", R"({"visible":true})", nullptr),
              "error: current webview is not a WebviewWindow");

    // Makes the next "show" fail with this reason, which the command has to pass on behind its own
    // words.
    main->refuse("show", "window destroyed");
    EXPECT_EQ(app.answer_text("show_window", "{}", main), "error: Failed to show window: window destroyed");
    // No "focus" follows, so the command stops at the first step that fails.
    EXPECT_EQ(main->requests(), (std::vector<std::string>{"show"}));
}

TEST_F(DispatcherTest, PayloadTooDeepIsAnArgumentError) {
    // A payload too deep to read is an argument error, not a crash.
    const std::string deep = std::string(200, '[') + std::string(200, ']');
    const std::string text = answer("cancel_model_download", R"({"modelId":)" + deep + "}");
    EXPECT_TRUE(text.starts_with("error: invalid args `modelId`")) << text;
}

}  // namespace
