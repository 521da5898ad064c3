// The desktop program's start on a test display: the main window shows,
// the global model is preloaded in the background, and exit_app (the
// tray's quit path: models released, then the orderly exit) ends it with 0.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "program_fixture.h"
#include "support/display_session.h"
#include "support/loopback_client.h"
#include "support/sensevoice_planted.h"

namespace {

using namespace std::chrono_literals;

// Whether a visible window titled "Tiloma" is on the display.
bool main_window_visible(const std::string& display) {
    const std::string command = "DISPLAY=" + display + " xdotool search --onlyvisible --name '^Tiloma$' 2>/dev/null";
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) return false;
    char line[64];
    const bool found = std::fgets(line, sizeof line, pipe) != nullptr;
    ::pclose(pipe);
    return found;
}

class StartupProgramTest : public test_support::ProgramTest {
protected:
    void SetUp() override {
        char short_dir[] = "/tmp/tiloma-run-XXXXXX";
        ASSERT_NE(::mkdtemp(short_dir), nullptr);
        runtime_ = short_dir;
        bridge_file_ = runtime_ / "tiloma" / "bridge.json";
        ProgramTest::SetUp();
        const auto& session = test_support::shared_display_session();
        ASSERT_TRUE(session.started()) << session.error();
        display_ = session.display();
        extra_environment_ = session.variables();
    }

    void TearDown() override {
        ProgramTest::TearDown();
        std::error_code ignored;
        std::filesystem::remove_all(runtime_, ignored);
    }

    std::string display_;
};

TEST_F(StartupProgramTest, ShowsTheMainWindowPreloadsTheGlobalModelAndQuits) {
    const auto user_data = root_ / "home/.config/tiloma/User Data";
    std::filesystem::create_directories(user_data / "models");
    test_support::PlantedModel planted;
    std::filesystem::copy_file(planted.write("planted.gguf"), user_data / "models/planted-Q8_0.gguf");
    std::ofstream(user_data / "config.json")
        << R"({"configVersion":3,"scenes":[],"minimizeToTrayOnStartup":false,)"
        << R"("globalModelConfig":{"asrModel":{"modelId":"planted","quantization":"Q8_0"}}})";

    start({"--bridge-port", "0"});
    const auto info = wait_bridge_file();
    ASSERT_TRUE(info);
    test_support::BridgeClient client(info->port, info->token);
    test_support::EventStreamReader stream(info->port, client.headers(), "/events?all=1");
    ASSERT_EQ(stream.status(), 200);

    std::vector<std::string> names;
    while (names.empty() || names.back() != "models-preloaded") {
        auto event = stream.next(30s);
        ASSERT_TRUE(event) << output("stderr");
        if (event->name.starts_with("asr-model") || event->name == "models-preloaded") names.push_back(event->name);
    }
    EXPECT_EQ(names, (std::vector<std::string>{"asr-model-loading", "asr-model-loaded", "models-preloaded"}));

    bool shown = false;
    for (int i = 0; i < 300 && !shown; ++i) {
        shown = main_window_visible(display_);
        if (!shown) std::this_thread::sleep_for(100ms);
    }
    EXPECT_TRUE(shown);

    // The answer may be lost as the program ends; its exit status counts.
    (void)client.invoke("exit_app");
    EXPECT_EQ(wait_exit(), 0) << output("stderr");
}

}  // namespace
