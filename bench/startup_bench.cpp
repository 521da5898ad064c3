// Start-up timing of the desktop program (its own main): each run starts the
// tiloma program on a private Xvfb display (openbox, a session bus) in a
// fresh temporary home whose settings show the main window on start, and
// times from the spawn to lines of its console log:
//   load started / finished  "[STARTUP] Main window page loaded", which the
//                shell logs when the main page starts loading (and the window
//                shows) and when it has loaded
//   first paint  "[启动] 主窗口首帧已绘制, 时间: <ms>": the page's second
//                animation frame once visible, at the wall-clock ms the page
//                wrote into the line (not when the line came)
//   app-ready    "[AsyncInit] 收到前端 app-ready 事件" (the back end got it)
// and, for reference, the end of the background start-up (audio, engine,
// preload on its own thread after app-ready). Other times are when the line
// reached this process, so they include the log's delivery.
//
//   startup_bench [--runs 7] [--warmup 1] [--program path/to/tiloma] [--verbose]
//
// --verbose prints every log line with the time it came.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "support/display_session.h"
#include "timing.h"

extern char** environ;

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

struct Mark {
    const char* name;
    std::string_view line;
    int occurrence;  // the shell logs its page line on load start and finish
    bool stamped;    // the line carries the page's own wall-clock ms
    bool required;
};

constexpr std::string_view kPageLoad = "[STARTUP] Main window page loaded";
constexpr std::string_view kStamp = "时间: ";

constexpr std::array<Mark, 5> kMarks{{
    {"load started", kPageLoad, 1, false, true},
    {"load finished", kPageLoad, 2, false, true},
    {"first paint", "[启动] 主窗口首帧已绘制", 1, true, true},
    {"app-ready", "[AsyncInit] 收到前端 app-ready 事件", 1, false, true},
    {"background done", "[AsyncInit] ===== 后台初始化线程完成", 1, false, false},
}};

// The page's wall-clock ms after the stamp in the line; none without one.
std::optional<double> stamp_of(std::string_view line) {
    const auto at = line.find(kStamp);
    if (at == std::string_view::npos) return std::nullopt;
    double ms = 0;
    bool digits = false;
    for (char c : line.substr(at + kStamp.size())) {
        if (c < '0' || c > '9') break;
        ms = ms * 10 + (c - '0');
        digits = true;
    }
    return digits ? std::optional(ms) : std::nullopt;
}

double epoch_ms() {
    return std::chrono::duration<double, std::milli>(std::chrono::system_clock::now().time_since_epoch()).count();
}

struct Run {
    std::array<std::optional<double>, kMarks.size()> ms{};
    std::optional<int> exit_status;
    std::string error;
};

// The program's environment: the display session's, the temporary home and
// runtime folder and the console filter; none of this user's own folders.
std::vector<std::string> program_environment(const test_support::DisplaySession& session, const fs::path& root) {
    std::vector<std::string> environment = session.variables();
    environment.push_back("HOME=" + (root / "home").string());
    environment.push_back("XDG_RUNTIME_DIR=" + (root / "run").string());
    environment.emplace_back("TILOMA_LOG=warn,tiloma=debug,log_settings=debug");
    for (char** entry = environ; *entry != nullptr; ++entry) {
        const std::string_view variable = *entry;
        bool own = variable.starts_with("HOME=") || variable.starts_with("XDG_") || variable.starts_with("TILOMA_LOG=") ||
                   variable.starts_with("WAYLAND_DISPLAY=");
        for (const auto& set : session.variables()) {
            if (variable.starts_with(std::string_view(set).substr(0, set.find('=') + 1))) own = true;
        }
        if (!own) environment.emplace_back(variable);
    }
    return environment;
}

// Waits for it to end after SIGTERM (10 s, then SIGKILL); its exit status
// when it exited.
std::optional<int> stop(pid_t pid) {
    ::kill(pid, SIGTERM);
    const auto deadline = Clock::now() + 10s;
    int status = 0;
    while (Clock::now() < deadline) {
        if (::waitpid(pid, &status, WNOHANG) == pid) return WIFEXITED(status) ? std::optional(WEXITSTATUS(status)) : std::nullopt;
        std::this_thread::sleep_for(10ms);
    }
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    return std::nullopt;
}

double ms_since(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

Run start_once(const test_support::DisplaySession& session, const std::string& program, bool verbose) {
    Run run;
    // A short folder: the runtime folder holds a Unix socket.
    char folder[] = "/tmp/tiloma-startup-XXXXXX";
    if (::mkdtemp(folder) == nullptr) {
        run.error = "mkdtemp failed";
        return run;
    }
    const fs::path root = folder;
    const fs::path user_data = root / "home/.config/tiloma/User Data";
    fs::create_directories(user_data);
    fs::create_directories(root / "run");
    fs::permissions(root / "run", fs::perms::owner_all);
    std::ofstream(user_data / "config.json") << R"({"configVersion":3,"scenes":[],"minimizeToTrayOnStartup":false})";

    int out[2];
    if (::pipe(out) != 0) {
        run.error = "no pipe";
        fs::remove_all(root);
        return run;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    posix_spawn_file_actions_addclose(&actions, out[1]);
    const std::string err = (root / "stderr").string();
    posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addchdir_np(&actions, root.c_str());
    std::vector<std::string> environment = program_environment(session, root);
    std::vector<char*> envp;
    for (auto& variable : environment) envp.push_back(variable.data());
    envp.push_back(nullptr);
    std::vector<char*> argv{const_cast<char*>(program.c_str()), nullptr};

    const auto started = Clock::now();
    const double started_epoch_ms = epoch_ms();
    pid_t pid = -1;
    const int spawned = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    if (spawned != 0) {
        run.error = std::string("cannot start ") + program + ": " + std::strerror(spawned);
        ::close(out[0]);
        fs::remove_all(root);
        return run;
    }

    std::array<int, kMarks.size()> hits{};
    std::string pending;
    std::string seen;  // the log, for the error text
    const auto all_seen = [&run] {
        for (const auto& ms : run.ms) {
            if (!ms) return false;
        }
        return true;
    };
    const auto deadline = started + 60s;
    bool open = true;
    while (open && !all_seen() && Clock::now() < deadline) {
        pollfd ready{out[0], POLLIN, 0};
        if (::poll(&ready, 1, 100) <= 0) continue;
        char chunk[4096];
        const ssize_t got = ::read(out[0], chunk, sizeof chunk);
        if (got <= 0) {
            open = false;
            break;
        }
        const double at = ms_since(started);
        pending.append(chunk, static_cast<size_t>(got));
        for (std::size_t end; (end = pending.find('\n')) != std::string::npos; pending.erase(0, end + 1)) {
            const std::string_view line(pending.data(), end);
            for (std::size_t i = 0; i < kMarks.size(); ++i) {
                if (run.ms[i] || line.find(kMarks[i].line) == std::string_view::npos) continue;
                if (++hits[i] != kMarks[i].occurrence) continue;
                const auto stamp = kMarks[i].stamped ? stamp_of(line) : std::nullopt;
                run.ms[i] = stamp ? *stamp - started_epoch_ms : at;
            }
            if (verbose) std::printf("%8.0f  %.*s\n", at, static_cast<int>(line.size()), line.data());
            if (seen.size() < 16384) seen.append(line).push_back('\n');
        }
    }
    ::close(out[0]);
    run.exit_status = stop(pid);
    for (std::size_t i = 0; i < kMarks.size(); ++i) {
        if (kMarks[i].required && !run.ms[i]) {
            std::ifstream errors(err);
            const std::string error_text((std::istreambuf_iterator<char>(errors)), std::istreambuf_iterator<char>());
            run.error = std::string("no \"") + kMarks[i].name + "\" line; log:\n" + seen + "stderr:\n" + error_text;
            break;
        }
    }
    std::error_code ignored;
    fs::remove_all(root, ignored);
    return run;
}

std::string figure(const std::optional<double>& ms) {
    if (!ms) return "-";
    char text[32];
    std::snprintf(text, sizeof text, "%.0f", *ms);
    return text;
}

}  // namespace

int main(int argc, char** argv) {
    int runs = 7;
    int warmup = 1;
    bool verbose = false;
    std::string program = TILOMA_PROGRAM;
    for (int i = 1; i < argc; ++i) {
        const std::string_view flag = argv[i];
        // bench/run.sh hands every program the same arguments.
        if (flag.starts_with("--benchmark_")) continue;
        if (i + 1 < argc && flag == "--runs") {
            runs = std::atoi(argv[++i]);
        } else if (i + 1 < argc && flag == "--warmup") {
            warmup = std::atoi(argv[++i]);
        } else if (flag == "--verbose") {
            verbose = true;
        } else if (i + 1 < argc && flag == "--program") {
            program = argv[++i];
        } else {
            std::fprintf(stderr, "unknown option %s (--runs N, --warmup N, --program path, --verbose)\n", argv[i]);
            return 2;
        }
    }
    if (runs < 1 || warmup < 0) {
        std::fprintf(stderr, "--runs must be at least 1, --warmup at least 0\n");
        return 2;
    }

    const test_support::DisplaySession session;
    if (!session.started()) {
        std::fprintf(stderr, "no display session: %s\n", session.error().c_str());
        return 1;
    }
    std::printf("program %s, %d warm-up + %d timed starts; ms from spawn\n", program.c_str(), warmup, runs);
    std::printf("%-8s", "run");
    for (const auto& mark : kMarks) std::printf(" %16s", mark.name);
    std::printf(" %6s\n", "exit");

    std::array<std::vector<double>, kMarks.size()> samples;
    for (int i = 0; i < warmup + runs; ++i) {
        const Run run = start_once(session, program, verbose);
        if (!run.error.empty()) {
            std::fprintf(stderr, "run %d: %s\n", i, run.error.c_str());
            return 1;
        }
        const bool timed = i >= warmup;
        std::printf("%-8s", timed ? std::to_string(i - warmup + 1).c_str() : "warm-up");
        for (std::size_t m = 0; m < kMarks.size(); ++m) {
            std::printf(" %16s", figure(run.ms[m]).c_str());
            if (timed && run.ms[m]) samples[m].push_back(*run.ms[m]);
        }
        std::printf(" %6s\n", run.exit_status ? std::to_string(*run.exit_status).c_str() : "signal");
        std::fflush(stdout);
    }
    for (std::size_t m = 0; m < kMarks.size(); ++m) {
        if (samples[m].empty()) {
            std::printf("%s: not seen\n", kMarks[m].name);
            continue;
        }
        const auto figures = bench::stats(samples[m]);
        std::printf("%s: runs %zu, min %.0f ms, median %.0f ms\n", kMarks[m].name, samples[m].size(), figures.min,
                    figures.median);
    }
    return 0;
}
