// The loopback bridge over real HTTP on 127.0.0.1: a no-op sync command's
// round trip on a kept-alive connection (through the dispatcher and the main
// loop), and an emission's way to an event stream's reader.
#include <benchmark/benchmark.h>
#include <spdlog/spdlog.h>

#include <future>
#include <memory>
#include <string>
#include <thread>

#include "bridge/event_hub.h"
#include "bridge/page_source.h"
#include "bridge/page_windows.h"
#include "bridge/server.h"
#include "dispatcher/context.h"
#include "json/value.h"
#include "models/model_locations.h"
#include "platform/main_thread.h"
#include "platform/task_pool.h"
#include "support/loopback_client.h"
#include "support/recording_runner.h"

namespace {

constexpr const char* kToken = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

// The program's pieces, with the main loop on a thread of its own.
class Bridge {
public:
    Bridge() {
        spdlog::set_level(spdlog::level::off);
        std::promise<platform::PlainMainLoop*> made;
        main_thread_ = std::thread([&] {
            platform::PlainMainLoop loop;
            made.set_value(&loop);
            loop.run();
        });
        main_loop_ = made.get_future().get();
        context_ = std::make_unique<dispatcher::Context>(dispatcher::Context{
            services_, hub_, *main_loop_, tasks_, windows_, runner_, locations_, plugins_});
        server_ = std::make_unique<bridge::LoopbackServer>(bridge::ServerOptions{.token = kToken}, *context_, hub_,
                                                           pages_);
        if (auto started = server_->start(); !started) throw std::runtime_error(started.error());
    }

    ~Bridge() {
        server_->stop();
        main_loop_->quit();
        main_thread_.join();
        spdlog::set_level(spdlog::level::info);
    }

    int port() const { return server_->port(); }
    bridge::EventHub& hub() { return hub_; }

private:
    config::AppServices services_;
    bridge::EventHub hub_;
    bridge::PageWindows windows_;
    test_support::RecordingRunner runner_;
    utils::downloader::CachedModelLocations locations_{services_.asr_models_cache};
    dispatcher::PluginTable plugins_;
    bridge::PlaceholderPageSource pages_;
    platform::TaskPool tasks_;
    std::thread main_thread_;
    platform::PlainMainLoop* main_loop_ = nullptr;
    std::unique_ptr<dispatcher::Context> context_;
    std::unique_ptr<bridge::LoopbackServer> server_;
};

// get_log_level: sync, no arguments, reads one value.
void BM_SyncCommandRoundTrip(benchmark::State& state) {
    Bridge bridge;
    test_support::BridgeClient client(bridge.port(), kToken);
    for (auto _ : state) {
        auto response = client.invoke("get_log_level");
        if (response.status != 200) {
            state.SkipWithError(("answer " + std::to_string(response.status) + ": " + response.body).c_str());
            break;
        }
    }
}
BENCHMARK(BM_SyncCommandRoundTrip)->UseRealTime()->Unit(benchmark::kMicrosecond);

// From emit on this thread to the event parsed by the stream's reader.
void BM_EmitToReceipt(benchmark::State& state) {
    Bridge bridge;
    test_support::BridgeClient client(bridge.port(), kToken);
    test_support::EventStreamReader reader(bridge.port(), client.headers());
    const json::Value payload(json::Object{{"isVoice", true, {}}, {"level", json::Value::integer(3), {}}});
    for (auto _ : state) {
        if (!bridge.hub().emit_to("main", "vad-status", payload) || !reader.next()) {
            state.SkipWithError("the event did not arrive");
            break;
        }
    }
}
BENCHMARK(BM_EmitToReceipt)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
