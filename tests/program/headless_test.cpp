// The tiloma program run as a child process in a temporary home: the
// loopback bridge it opens, and how it ends.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bridge/bridge_file.h"
#include "program_fixture.h"
#include "support/gguf_writer.h"
#include "support/loopback_client.h"
#include "support/wav_writer.h"
#include "utils/file.h"

extern char** environ;

namespace {

using namespace std::chrono_literals;
using std::filesystem::path;

class HeadlessProgramTest : public test_support::ProgramTest {};

// A port nobody listens on now.
int free_port() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
    socklen_t length = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    ::close(fd);
    return ntohs(address.sin_port);
}

TEST_F(HeadlessProgramTest, ServesTheBridgeUntilAStopSignal) {
    struct Case {
        int signal;
        bool fixed_port;
    };
    const Case cases[] = {{SIGTERM, false}, {SIGINT, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.signal == SIGINT ? "SIGINT" : "SIGTERM");
        const int wanted = c.fixed_port ? free_port() : 0;
        start({"--bridge-port", std::to_string(wanted)});
        auto info = wait_bridge_file();
        ASSERT_TRUE(info);
        if (c.fixed_port) {
            EXPECT_EQ(info->port, wanted);
        }
        EXPECT_EQ(info->token.size(), 64u);
        EXPECT_EQ(std::filesystem::status(bridge_file_).permissions(),
                  std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);

        // A sync command answered from the main loop, with the temporary home.
        test_support::BridgeClient client(info->port, info->token);
        auto storage = client.invoke("get_model_storage_path");
        EXPECT_EQ(storage.status, 200);
        EXPECT_EQ(storage.body, "\"" + (root_ / "home/.config/tiloma/User Data/models").string() + "\"");
        EXPECT_EQ(client.invoke("get_model_storage_path", "{").status, 400);

        // The program's events go out on the bridge's streams.
        test_support::EventStreamReader stream(info->port, client.headers());
        ASSERT_EQ(stream.status(), 200);
        EXPECT_EQ(client.emit("app-ready", "{}").status, 200);
        EXPECT_EQ(stream.next(), (test_support::StreamEvent{"app-ready", "null"}));

        // The program's own pages, wherever it runs from.
        for (const char* path : {"/ui/index.html", "/ui/nope"}) {
            auto page = test_support::LoopbackConnection(info->port).request("GET", path);
            EXPECT_EQ(page.status, 200);
            EXPECT_NE(page.body.find("<div id=\"root\"></div>"), std::string::npos) << page.body;
            EXPECT_NE(page.header("content-security-policy"), nullptr);
        }

        ASSERT_EQ(::kill(pid_, c.signal), 0);
        EXPECT_EQ(wait_exit(), 0) << output("stderr");
        EXPECT_FALSE(std::filesystem::exists(bridge_file_));
        EXPECT_TRUE(stream.wait_ended());
        const std::string page_address = "http://127.0.0.1:" + std::to_string(info->port) +
                                         "/ui/index.html?window=main#token=" + info->token;
        EXPECT_NE(output("stdout").find(page_address), std::string::npos) << output("stdout");
    }
}

// FFmpeg and libcurl are opened when first used, not at start; an audio
// file's length then comes through FFmpeg all the same.
TEST_F(HeadlessProgramTest, OpensFfmpegAndLibcurlOnlyWhenUsed) {
    const path wav = root_ / "two-seconds.wav";
    {
        const auto bytes = test_support::wav_bytes({}, test_support::pcm16(std::vector<int16_t>(32000, 0)));
        std::ofstream(wav, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    }
    start({"--bridge-port", "0"});
    auto info = wait_bridge_file();
    ASSERT_TRUE(info);
    const auto mapped = [this](const std::string& library) {
        std::ifstream maps("/proc/" + std::to_string(pid_) + "/maps");
        const std::string text{std::istreambuf_iterator<char>(maps), std::istreambuf_iterator<char>()};
        return text.find(library) != std::string::npos;
    };
    EXPECT_FALSE(mapped("/libavformat.so"));
    EXPECT_FALSE(mapped("/libcurl.so"));

    test_support::BridgeClient client(info->port, info->token);
    const auto duration = client.invoke("get_audio_duration", R"({"audioPath":")" + wav.string() + R"("})");
    EXPECT_EQ(duration.status, 200) << duration.body;
    EXPECT_EQ(duration.body, "2");
    EXPECT_TRUE(mapped("/libavformat.so"));
    ASSERT_EQ(::kill(pid_, SIGTERM), 0);
    EXPECT_EQ(wait_exit(), 0) << output("stderr");
}

// The key-hook plugin is registered; with no display its tap fails.
TEST_F(HeadlessProgramTest, TheKeyhookPluginAnswersAndReportsNoDisplay) {
    start({"--bridge-port", "0"});
    auto info = wait_bridge_file();
    ASSERT_TRUE(info);
    test_support::BridgeClient client(info->port, info->token);
    test_support::EventStreamReader stream(info->port, client.headers());
    ASSERT_EQ(stream.status(), 200);
    EXPECT_EQ(client.invoke("plugin:keyhook|is_listening").body, "false");
    EXPECT_EQ(client.invoke("plugin:keyhook|start_listen").body, "null");
    EXPECT_EQ(stream.next(), (test_support::StreamEvent{"keyhook:listen-failed", "null"}));
    // The tap thread clears the flag right after that event.
    bool cleared = false;
    for (int i = 0; i < 500 && !cleared; ++i) {
        cleared = client.invoke("plugin:keyhook|is_listening").body == "false";
        if (!cleared) std::this_thread::sleep_for(10ms);
    }
    EXPECT_TRUE(cleared);
    ASSERT_EQ(::kill(pid_, SIGTERM), 0);
    EXPECT_EQ(wait_exit(), 0) << output("stderr");
}

// A temporary or logs folder that cannot be made is one line on standard
// error; the program runs on with the speed statistics in memory, or without
// the file log.
TEST_F(HeadlessProgramTest, StartsWhenTheTempOrLogsFolderCannotBeMade) {
    struct Case {
        const char* blocked;  // under the home
        bool as_link;         // a link to nothing, else a regular file
        bool logs_fail;
    };
    // A regular "User Data" blocks both; a dangling "tmp" link blocks the
    // temporary folder only (an existing file there would pass as a folder).
    const Case cases[] = {{".config/tiloma/User Data", false, true}, {".config/tiloma/User Data/tmp", true, false}};
    const auto count = [](const std::string& text, const std::string& line) {
        int found = 0;
        for (auto at = text.find(line); at != std::string::npos; at = text.find(line, at + 1)) ++found;
        return found;
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.blocked);
        std::filesystem::remove_all(root_ / "home");
        const path blocked = root_ / "home" / c.blocked;
        std::filesystem::create_directories(blocked.parent_path());
        if (c.as_link) {
            std::filesystem::create_symlink("missing/tmp", blocked);
        } else {
            std::ofstream(blocked) << "not a folder";
        }

        start({"--bridge-port", "0"});
        auto info = wait_bridge_file();
        ASSERT_TRUE(info);
        test_support::BridgeClient client(info->port, info->token);
        EXPECT_EQ(client.invoke("plugin:keyhook|is_listening").body, "false");
        // The speed trackers keep their samples in memory.
        const char* sample = R"({"request":{"modelId":"m","device":"GPU","audioDuration":2,"transcribeTime":1}})";
        EXPECT_EQ(client.invoke("record_performance", sample).status, 200);
        const auto stats = client.invoke("get_performance_stats");
        EXPECT_EQ(stats.status, 200);
        EXPECT_NE(stats.body.find("\"m_GPU\""), std::string::npos) << stats.body;
        EXPECT_EQ(client.invoke("get_llm_performance_stats").status, 200);

        ASSERT_EQ(::kill(pid_, SIGTERM), 0);
        EXPECT_EQ(wait_exit(), 0) << output("stderr");
        const std::string err = output("stderr");
        EXPECT_EQ(count(err, "Failed to get temp directory: "), 1) << err;
        EXPECT_EQ(count(err, "Failed to get logs directory"), c.logs_fail ? 1 : 0) << err;
        EXPECT_EQ(std::filesystem::exists(root_ / "home/.config/tiloma/User Data/logs/tiloma.log"), !c.logs_fail);
    }
}

TEST_F(HeadlessProgramTest, RefusesBadArguments) {
    const std::vector<std::vector<std::string>> cases = {
        {"--bridge-port"}, {"--bridge-port", "x"}, {"--bridge-port", "70000"}, {"--bridge-port=-1"}, {"--frobnicate"},
    };
    for (const auto& arguments : cases) {
        start(arguments);
        EXPECT_EQ(wait_exit(), 2) << arguments.back();
        EXPECT_NE(output("stderr").find("usage: tiloma"), std::string::npos) << output("stderr");
        EXPECT_FALSE(std::filesystem::exists(bridge_file_));
    }
}

TEST_F(HeadlessProgramTest, APortInUseEndsItWithAnError) {
    const int taken = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(taken, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(taken, 1), 0);
    socklen_t length = sizeof address;
    ::getsockname(taken, reinterpret_cast<sockaddr*>(&address), &length);
    const int port = ntohs(address.sin_port);

    start({"--bridge-port=" + std::to_string(port)});
    EXPECT_EQ(wait_exit(), 1);
    EXPECT_NE(output("stderr").find("Failed to bind 127.0.0.1:" + std::to_string(port)), std::string::npos)
        << output("stderr");
    EXPECT_FALSE(std::filesystem::exists(bridge_file_));
    ::close(taken);
}

}  // namespace
