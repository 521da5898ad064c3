// Every built body called through the dispatcher under a temporary HOME,
// with the planted sensevoice model in the models folder.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <string>
#include <vector>

#include "config/settings.h"
#include "dispatcher/table.h"
#include "services/install.h"
#include "src/dispatcher/harness.h"
#include "src/downloads/fake_locations.h"
#include "support/file_log_level.h"
#include "support/http_server.h"
#include "support/model_tree.h"
#include "support/sensevoice_planted.h"
#include "support/wav_writer.h"

namespace fs = std::filesystem;

namespace {

class WiredTest : public test_support::ModelTreeTest {
protected:
    WiredTest() {
        app.context.download_settings = test_support::quick_download_settings();
        fs::create_directories(models_);
        fs::copy_file(planted.write("planted.gguf"), models_ / "planted-Q8_0.gguf");
    }

    std::string answer(const std::string& name, const std::string& payload = "{}") {
        return app.answer_text(name, payload);
    }

    // A JSON text of a path, quotes included.
    static std::string quoted(const fs::path& path) { return json::quote(path.string()); }

    // Keys of the answer's object (or of its first element).
    static std::vector<std::string> keys(const dispatcher::Answer& answer) {
        std::vector<std::string> out;
        if (!answer) return {"error: " + answer.error()};
        const json::Value* object = &*answer;
        if (object->is_array() && !object->as_array().empty()) object = &object->as_array()[0];
        if (!object->is_object()) return {};
        for (const auto& member : object->as_object()) out.push_back(member.key);
        return out;
    }

    fs::path tones_wav() {
        const std::vector<float> samples =
            test_support::concat(test_support::tone(400.0f, 0.5f), test_support::tone(2500.0f, 0.5f));
        std::vector<int16_t> pcm(samples.size());
        for (size_t i = 0; i < samples.size(); ++i) pcm[i] = int16_t(std::lround(samples[i] * 32767.0f));
        const fs::path path = home_ / "tones.wav";
        test_support::write_bytes(path.string(), test_support::wav_bytes({}, test_support::pcm16(pcm)));
        return path;
    }

    test_support::PlantedModel planted;
    test_support::DispatchHarness app;
};

using Keys = std::vector<std::string>;

TEST_F(WiredTest, Settings) {
    EXPECT_EQ(answer("config_exists"), "false");
    const auto loaded = app.call("load_config");
    EXPECT_EQ(keys(loaded), (Keys{"config", "versionMatches"}));
    const std::string config = json::write_compact(loaded->as_object()[0].value);
    EXPECT_EQ(answer("save_config", R"({"config":)" + config + "}"), "null");
    EXPECT_EQ(answer("config_exists"), "true");
    EXPECT_TRUE(fs::exists(user_data_ / "config.json"));
    EXPECT_EQ(answer("get_model_storage_path"), quoted(models_));
}

TEST_F(WiredTest, ModelFilesAndFolders) {
    EXPECT_EQ(answer("check_model_exists_cmd", R"({"modelId":"planted"})"), "true");
    EXPECT_EQ(answer("check_model_exists_cmd", R"({"modelId":"absent","backend":"tonvera"})"), "false");
    EXPECT_EQ(answer("get_model_storage_path_cmd", R"({"modelId":"planted"})"),
              quoted(models_ / "planted-Q8_0.gguf"));

    const auto listed = app.call("get_asr_model_list");
    EXPECT_EQ(keys(listed),
              (Keys{"preset", "downloaded", "path", "sizeMb", "quantVariants", "downloadedQuants", "activeQuant"}));
    EXPECT_TRUE((**app.services.asr_models_cache->lock()).is_valid());
    EXPECT_EQ(answer("invalidate_asr_models_cache"), "null");
    EXPECT_FALSE((**app.services.asr_models_cache->lock()).is_valid());

    const auto scanned = app.call("scan_asr_models");
    ASSERT_TRUE(scanned.ok());
    ASSERT_EQ(scanned->as_array().size(), 1u);
    EXPECT_EQ(json::write_compact(scanned->as_array()[0].as_object()[0].value), R"("planted")");

    EXPECT_EQ(answer("open_model_folder", R"({"modelId":"planted"})"), "null");
    EXPECT_EQ(app.runner.calls, (std::vector<std::vector<std::string>>{{"xdg-open", models_.string()}}));

    const fs::path custom = folder(custom_);
    const std::string path_args = R"({"path":)" + quoted(custom) + "}";
    EXPECT_EQ(answer("add_custom_asr_model_dir", path_args), "true");
    EXPECT_EQ(answer("get_custom_asr_model_dirs"), "[" + quoted(custom) + "]");
    EXPECT_EQ(answer("remove_custom_asr_model_dir", path_args), "true");
    EXPECT_EQ(answer("get_custom_asr_model_dirs"), "[]");
}

TEST_F(WiredTest, Downloads) {
    test_support::HttpServer server([](const test_support::HttpRequest&) {
        return test_support::HttpResponse{.body = std::string(4096, 'g')};
    });
    const auto direct = app.call("download_model_from_url",
                                 R"({"modelId":"direct","url":")" + server.url("/direct.gguf") + R"("})");
    ASSERT_TRUE(direct.ok()) << direct.error();
    EXPECT_EQ(json::write_compact(*direct), R"({"success":true,"modelId":"direct","path":)" +
                                                quoted(models_ / "direct.gguf") + R"(,"error":null,"source":"direct"})");
    const auto hub = app.call("download_model_with_source",
                              R"({"modelId":"hub","preferChina":false,"sources":[{"name":"Hub","url":")" +
                                  server.url("/hub.gguf") + R"(","isChinaAccessible":false,"priority":1}]})");
    ASSERT_TRUE(hub.ok()) << hub.error();
    EXPECT_EQ(json::write_compact(*hub), R"({"success":true,"modelId":"hub","path":)" +
                                             quoted(models_ / "hub.gguf") + R"(,"error":null,"source":"Hub"})");
    EXPECT_FALSE(app.events.named("download-progress").empty());
    EXPECT_EQ(answer("get_downloading_model_ids"), "[]");
    EXPECT_EQ(answer("cancel_model_download", R"({"modelId":"hub"})"), "false");
}

TEST_F(WiredTest, ModelsAndRecognition) {
    (**app.services.settings->lock()).global_model_config.asr_model = {"planted", "Q8_0"};
    model_manager::install_model_manager(app.services);

    EXPECT_EQ(answer("is_model_loaded", R"({"modelId":"planted-Q8_0"})"), "false");
    EXPECT_EQ(answer("load_model_by_id", R"({"modelId":"planted-Q8_0","skipMemoryCheck":true})"),
              R"({"success":true,"model_id":"planted-Q8_0","error":null})");
    EXPECT_EQ(answer("is_model_loaded", R"({"modelId":"planted-Q8_0"})"), "true");
    EXPECT_EQ(answer("switch_asr_model", R"({"oldModelId":"planted-Q8_0","newModelId":"planted-Q8_0"})"),
              R"({"success":true,"old_model_id":"planted-Q8_0","new_model_id":"planted-Q8_0","error":null})");

    const std::string request = R"({"request":{"sceneId":"s","audioPath":)" + quoted(tones_wav()) + "}}";
    EXPECT_EQ(answer("get_audio_duration", R"({"audioPath":)" + quoted(tones_wav()) + "}"), "1");
    EXPECT_EQ(answer("transcribe_audio", request), R"({"text":"a b","language":null,"segments":[]})");
    EXPECT_EQ(answer("transcribe_audio_streaming", request), R"({"text":"a b","language":null,"segments":[]})");
    EXPECT_EQ(app.events.named("transcribe-streaming-progress").size(), 1u);

    EXPECT_EQ(answer("unload_model", R"({"modelId":"planted-Q8_0"})"), R"({"success":true,"model_id":"planted-Q8_0"})");
    EXPECT_EQ(answer("cleanup_all_resources"), "null");
    EXPECT_EQ(answer("is_model_loaded", R"({"modelId":"planted-Q8_0"})"), "error: Model manager not initialized");
}

TEST_F(WiredTest, Windows) {
    auto main = app.windows.add("main");
    EXPECT_EQ(app.answer_text("show_window", "{}", main), "null");
    EXPECT_EQ(app.answer_text("hide_window", "{}", main), "null");
    EXPECT_EQ(app.answer_text("set_window_visible", R"({"visible":true})", main), "null");
    EXPECT_EQ(main->requests(), (std::vector<std::string>{"show", "focus", "hide", "show", "focus"}));
}

// Every built row is called above (the history and file-transcription rows in
// tests/src/commands/history_test.cpp, the update rows in
// tests/src/commands/updater_test.cpp, the file, dictionary, statistics, polishing,
// float panel and preview rows in their own tests there, the text insertion and
// permission rows in tests/src/commands/text_insertion_test.cpp, the cloud-feature settings rows in
// tests/src/commands/tiloma_settings_test.cpp, the correction-event and page log
// rows in tests/src/commands/tiloma_events_test.cpp and tiloma_test.cpp, the
// account and sync rows in tests/src/commands/tiloma_cloud_test.cpp, the pick rows in
// tests/src/commands/tiloma_inplace_test.cpp, the delivery and review rows in
// tests/src/review/review_test.cpp); every other row answers that it is not
// available yet once its arguments read.
TEST_F(WiredTest, RowsNotBuiltSayNotAvailable) {
    std::size_t built = 0;
    for (const auto& entry : dispatcher::commands()) {
        if (entry.built) {
            ++built;
            continue;
        }
        if (!entry.arguments().empty()) continue;
        EXPECT_EQ(answer(std::string(entry.name)), "error: " + std::string(entry.name) + ": not available yet");
    }
    EXPECT_EQ(built, 154u);
}

TEST_F(WiredTest, LogAndStartAtLoginCommands) {
    const test_support::FileLogLevelGuard restore_level;
    EXPECT_EQ(answer("log_from_frontend", R"({"level":"info","message":"hello"})"), "null");
    EXPECT_EQ(answer("set_log_level", R"({"level":"ERROR"})"), "null");
    EXPECT_EQ(answer("get_log_level"), R"("error")");
    EXPECT_EQ(answer("set_log_level", R"({"level":"warn"})"), "null");
    EXPECT_EQ(answer("get_log_level"), R"("warn")");
    EXPECT_EQ(answer("set_log_level", R"({"level":"verbose"})").rfind("error: ", 0), 0u);
    EXPECT_EQ(answer("get_log_dir_path"), quoted(user_data_ / "logs"));
    EXPECT_EQ(answer("get_models_dir_path"), quoted(models_));
    EXPECT_EQ(answer("open_log_dir"), "null");
    ASSERT_EQ(app.runner.calls.size(), 1u);
    EXPECT_EQ(app.runner.calls[0], (std::vector<std::string>{"xdg-open", (user_data_ / "logs").string()}));
    EXPECT_EQ(answer("is_autostart_enabled"), "false");
    EXPECT_EQ(answer("enable_autostart"), "null");
    EXPECT_EQ(answer("is_autostart_enabled"), "true");
    EXPECT_EQ(answer("disable_autostart"), "null");
    EXPECT_EQ(answer("is_autostart_enabled"), "false");
}

}  // namespace
