// The dispatcher over real services, fake windows and a recording runner,
// on a main loop owned by the test's thread; header only.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <string>

#include "dispatcher/dispatcher.h"
#include "json/write.h"
#include "models/model_locations.h"
#include "support/fake_windows.h"
#include "support/recording_runner.h"
#include "support/recording_sink.h"

namespace test_support {

struct DispatchHarness {
    config::AppServices services;
    RecordingSink events;
    platform::PlainMainLoop main_loop;  // this thread is the main thread
    FakeWindows windows;
    RecordingRunner runner;
    utils::downloader::CachedModelLocations locations{services.asr_models_cache};
    dispatcher::PluginTable plugins;
    dispatcher::Context context{services, events, main_loop, tasks, windows, runner, locations, plugins};
    // Last, so its workers finish before anything they use goes away.
    platform::TaskPool tasks;

    // A call whose answer arrives in the returned future.
    std::future<dispatcher::Answer> start(std::string name, std::string payload = "{}",
                                          std::shared_ptr<platform::Window> window = nullptr) {
        return start_with({std::move(name), std::move(payload), std::move(window), {}});
    }
    std::future<dispatcher::Answer> start_with(dispatcher::CommandCall call) {
        auto answer = std::make_shared<std::promise<dispatcher::Answer>>();
        auto future = answer->get_future();
        call.respond = [answer](dispatcher::Answer given) { answer->set_value(std::move(given)); };
        dispatcher::handle_call(context, std::move(call));
        return future;
    }

    // Calls and waits for the answer (an async body gets a minute).
    dispatcher::Answer call(std::string name, std::string payload = "{}",
                            std::shared_ptr<platform::Window> window = nullptr) {
        auto future = start(std::move(name), std::move(payload), std::move(window));
        if (future.wait_for(std::chrono::minutes(1)) != std::future_status::ready) {
            ADD_FAILURE() << "no answer";
            return utils::fail("no answer");
        }
        return future.get();
    }

    // The answer as compact JSON, or "error: <text>".
    std::string answer_text(std::string name, std::string payload = "{}",
                            std::shared_ptr<platform::Window> window = nullptr) {
        return text_of(call(std::move(name), std::move(payload), std::move(window)));
    }

    static std::string text_of(const dispatcher::Answer& answer) {
        if (!answer) return "error: " + answer.error();
        return json::write_compact(*answer);
    }
};

}  // namespace test_support
