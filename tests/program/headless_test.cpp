// The tiloma program run as a child process in a temporary home: the
// loopback bridge it opens, and how it ends.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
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
    extra_environment_ = {"TILOMA_LOG=info"};
    for (const auto& c : cases) {
        const std::string name = c.signal == SIGINT ? "SIGINT" : "SIGTERM";
        SCOPED_TRACE(name);
        const int wanted = c.fixed_port ? free_port() : 0;
        start({"--bridge-port", std::to_string(wanted)});
        auto info = wait_bridge_file();
        ASSERT_TRUE(info);
        // Every thread, started before or after the bridge, leaves the
        // stop signals to the one reader.
        EXPECT_EQ(threads_taking_stop_signals(pid_), std::vector<std::string>{});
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
        const std::string out = output("stdout");
        for (const std::string& line : {"[Main] " + name + " received, stopping", std::string("[Main] shutting down"),
                                       std::string("[Main] stopped")}) {
            EXPECT_TRUE(logged(out, line)) << line << " not in " << out;
        }
        // Captured output gets the addresses without the token, and where it is.
        const std::string page_address =
            "http://127.0.0.1:" + std::to_string(info->port) + "/ui/index.html?window=main\n";
        EXPECT_NE(out.find(page_address), std::string::npos) << out;
        EXPECT_NE(out.find("Port and token: " + bridge_file_.string()), std::string::npos) << out;
        EXPECT_EQ(out.find(info->token), std::string::npos) << out;
    }
}

// A terminal is the user's own: the addresses come with their token there.
TEST_F(HeadlessProgramTest, TheTokenIsPrintedOnlyToATerminal) {
    int terminal = -1;
    int user_side = -1;
    ASSERT_EQ(::openpty(&terminal, &user_side, nullptr, nullptr, nullptr), 0);
    pid_ = spawn_program(TILOMA_PROGRAM, {"--bridge-port", "0"}, "program", {}, user_side);
    ::close(user_side);
    auto info = wait_bridge_file();
    ASSERT_TRUE(info);
    std::string shown;
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (shown.find("Ctrl+C stops it.") == std::string::npos && std::chrono::steady_clock::now() < deadline) {
        pollfd ready{terminal, POLLIN, 0};
        if (::poll(&ready, 1, 100) <= 0) continue;
        char chunk[4096];
        const ssize_t got = ::read(terminal, chunk, sizeof chunk);
        if (got <= 0) break;
        shown.append(chunk, static_cast<std::size_t>(got));
    }
    ::close(terminal);
    const std::string page_address = "http://127.0.0.1:" + std::to_string(info->port) +
                                     "/ui/float.html?window=float-panel#token=" + info->token;
    EXPECT_NE(shown.find(page_address), std::string::npos) << shown;
    ASSERT_EQ(::kill(pid_, SIGTERM), 0);
    EXPECT_EQ(wait_exit(), 0) << output("stderr");
}

// plugin:opener|open_url on the real program: xdg-open (a stub on PATH
// that records its arguments) gets the granted addresses, nothing else.
TEST_F(HeadlessProgramTest, TheOpenerHandsGrantedAddressesToXdgOpen) {
    const path bin = root_ / "bin";
    std::filesystem::create_directories(bin);
    const path opened = root_ / "opened.txt";
    std::filesystem::remove(opened);
    {
        std::ofstream stub(bin / "xdg-open");
        stub << "#!/bin/sh\nprintf '%s|%s\\n' \"$#\" \"$1\" >> '" << opened.string()
             << "'\ncase \"$1\" in *refused*) exit 4;; esac\nexit 0\n";
    }
    std::filesystem::permissions(bin / "xdg-open", std::filesystem::perms::owner_all);
    const char* system_path = std::getenv("PATH");
    extra_environment_ = {"PATH=" + bin.string() + ":" + (system_path ? system_path : "/usr/bin:/bin")};
    start({"--bridge-port", "0"});
    auto info = wait_bridge_file();
    ASSERT_TRUE(info);

    struct Case {
        const char* window;
        const char* url;
        int status;
        std::string body;
    };
    const Case cases[] = {
        {"main", "https://example.com/star", 200, "null"},
        {"main", "mailto:a@example.com", 200, "null"},
        {"main", "file:///etc/passwd", 400, R"({"error":"Not allowed to open url file:///etc/passwd"})"},
        {"main", "tiloma://auth", 400, R"({"error":"Not allowed to open url tiloma://auth"})"},
        {"float-panel", "https://example.com/", 400, R"({"error":"Command plugin:opener|open_url not allowed by ACL"})"},
        {"main", "https://example.com/refused", 400,
         R"({"error":"Failed to open url https://example.com/refused: xdg-open ended with status 4"})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        test_support::BridgeClient client(info->port, info->token, c.window);
        const auto answer = client.invoke("plugin:opener|open_url", std::string(R"({"url":")") + c.url + R"(","with":null})");
        EXPECT_EQ(answer.status, c.status);
        EXPECT_EQ(answer.body, c.body);
    }
    const auto recorded = utils::read_file(opened);
    EXPECT_EQ(recorded ? *recorded : std::string(),
              "1|https://example.com/star\n1|mailto:a@example.com\n1|https://example.com/refused\n");
    ASSERT_EQ(::kill(pid_, SIGTERM), 0);
    EXPECT_EQ(wait_exit(), 0) << output("stderr");
}

// Clients that never finish a request cannot hold the bridge: with every
// slot taken by silent or trickling connections, a new call still gets its
// answer (the connection that has waited longest makes room); a trickling
// request ends with 408 at its deadline, a silent connection at the idle
// time-out; a second Host header is 400.
TEST_F(HeadlessProgramTest, SlowAndIdleClientsCannotLockTheBridge) {
    start({"--bridge-port", "0"});
    auto info = wait_bridge_file();
    ASSERT_TRUE(info);
    const std::string host = "Host: 127.0.0.1:" + std::to_string(info->port) + "\r\n";
    constexpr int kSlots = 64;

    for (const bool trickling : {false, true}) {
        SCOPED_TRACE(trickling ? "trickling" : "silent");
        std::vector<std::unique_ptr<test_support::LoopbackConnection>> holders;
        for (int i = 0; i < kSlots; ++i) {
            holders.push_back(std::make_unique<test_support::LoopbackConnection>(info->port));
            if (trickling) {
                ASSERT_TRUE(holders.back()->send_raw("GET /ui/index.html HTTP/1.1\r\n" + host + "X-Slow: "));
            }
        }
        // Past the time a connection may wait before it can be closed for a newer one.
        for (int step = 0; step < 3; ++step) {
            std::this_thread::sleep_for(500ms);
            if (trickling) {
                for (auto& holder : holders) holder->send_raw("x");
            }
        }
        test_support::BridgeClient client(info->port, info->token);
        const auto answer = client.invoke("get_log_level");
        EXPECT_EQ(answer.status, 200) << answer.body;
        EXPECT_TRUE(holders.front()->wait_closed(5s));
    }

    // Alone: a trickler gets 408 at its deadline, a silent one is closed.
    test_support::LoopbackConnection trickler(info->port);
    test_support::LoopbackConnection silent(info->port);
    ASSERT_TRUE(trickler.send_raw("GET /ui/index.html HTTP/1.1\r\n" + host + "X-Slow: "));
    bool answered = false;
    for (int i = 0; i < 120 && !answered; ++i) {
        trickler.send_raw("x");
        answered = trickler.receive(500ms);
    }
    ASSERT_TRUE(answered);
    const auto cut = trickler.read_response(5s);
    EXPECT_EQ(cut.status, 408);
    EXPECT_EQ(cut.body, R"({"error":"the request took too long"})");
    EXPECT_TRUE(silent.wait_closed(30s));

    test_support::LoopbackConnection twice(info->port);
    ASSERT_TRUE(twice.send_raw("GET /ui/index.html HTTP/1.1\r\n" + host + host + "\r\n"));
    const auto refused = twice.read_response();
    EXPECT_EQ(refused.status, 400);
    EXPECT_EQ(refused.body, R"({"error":"more than one Host header"})");

    ASSERT_EQ(::kill(pid_, SIGTERM), 0);
    EXPECT_EQ(wait_exit(), 0) << output("stderr");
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
