/*
 * Runs a private PulseAudio server as a child process and plays sound into it with command-line
 * tools. The constructor fills a temporary folder with the server's script and an ALSA
 * configuration, starts the server and polls for its socket; a failed start leaves its reason in
 * error_. Players find the server through the entries of variables(). The destructor ends the
 * background children before it deletes the folder they use.
 */
#include "support/pulse_session.h"

#include "support/child_process.h"

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

namespace test_support {

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Output goes to log_file.
pid_t spawn_logged(const std::vector<std::string>& argv, const std::vector<std::string>& environment,
                   const std::string& log_file) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // O_APPEND lets several tools share one log without overwriting each other's output.
    posix_spawn_file_actions_addopen(&actions, 1, log_file.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    // Must follow the open of descriptor 1: stderr becomes a copy of whatever stdout is at this
    // point.
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    const pid_t pid = spawn(argv, environment, &actions);
    posix_spawn_file_actions_destroy(&actions);
    return pid;
}

bool run(const std::vector<std::string>& argv, const std::vector<std::string>& environment,
         const std::string& log_file) {
    const pid_t pid = spawn_logged(argv, environment, log_file);
    if (pid <= 0) return false;
    int status = 0;
    if (::waitpid(pid, &status, 0) != pid) return false;
    // A child ended by a signal has no exit status and counts as failed.
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// SIGTERM, then SIGKILL after 2 s.
void stop_child(pid_t pid) {
    // -1 marks a child that is not running. kill() would take 0 as this process group and -1 as
    // every process it may signal.
    if (pid <= 0) return;
    ::kill(pid, SIGTERM);
    bool ended = false;
    for (int i = 0; i < 200 && !ended; ++i) {
        // WNOHANG returns 0 while the child still runs; a match also reaps it, so no zombie stays
        // behind.
        ended = ::waitpid(pid, nullptr, WNOHANG) == pid;
        if (!ended) std::this_thread::sleep_for(10ms);
    }
    if (!ended) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
    }
}

// The last 2000 bytes at most; a log that cannot be opened gives an empty text.
std::string tail_of(const std::string& file) {
    std::ifstream in(file);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return text.size() > 2000 ? text.substr(text.size() - 2000) : text;
}

}  // namespace

PulseSession::PulseSession(Source source) {
    // mkdtemp replaces the X's in place, so this has to be a writable array. On failure folder_
    // stays empty, which tells the destructor to delete nothing.
    char pattern[] = "/tmp/tiloma-pulse-XXXXXX";
    if (::mkdtemp(pattern) == nullptr) {
        error_ = "no temporary folder";
        return;
    }
    folder_ = pattern;
    socket_ = folder_ + "/native";
    for (const char* sub : {"/run", "/home", "/state"}) fs::create_directories(folder_ + sub);
    // The stream is a temporary, so the script is flushed and closed at the end of the statement,
    // before the server reads it.
    std::ofstream(folder_ + "/default.pa") << "load-module module-native-protocol-unix auth-anonymous=1 socket="
                                           << socket_ << "\n"
                                           << "load-module module-null-sink sink_name=tiloma_test rate=48000\n"
                                           << "set-default-sink tiloma_test\n"
                                           << (source == Source::sine
                                                   ? "load-module module-sine-source source_name=tiloma_tone rate=48000\n"
                                                     "set-default-source tiloma_tone\n"
                                                   : "set-default-source tiloma_test.monitor\n");
    std::ofstream(folder_ + "/asoundrc") << "pcm.!default { type pulse }\nctl.!default { type pulse }\n";

    const std::string log = folder_ + "/pulseaudio.log";
    // As root it only warns; --system=no keeps it a per-user server.
    server_ = spawn_logged({"pulseaudio", "-n", "-F", folder_ + "/default.pa", "--daemonize=no", "--exit-idle-time=-1",
                     "--use-pid-file=no", "--system=no", "--disallow-exit", "--log-target=stderr"},
                    environment_with({"HOME=" + folder_ + "/home", "XDG_RUNTIME_DIR=" + folder_ + "/run",
                                      "PULSE_RUNTIME_PATH=" + folder_ + "/run/pulse",
                                      "PULSE_STATE_PATH=" + folder_ + "/state"}),
                    log);
    if (server_ <= 0) {
        error_ = "pulseaudio could not be started (is it installed?)";
        return;
    }
    // 100 polls of 50 ms make the 5 s. The socket's appearance is the sign that clients can
    // connect.
    for (int i = 0; i < 100; ++i) {
        if (fs::exists(socket_)) return;
        if (::waitpid(server_, nullptr, WNOHANG) == server_) {
            // The child has just been reaped, so its pid may be reused; -1 keeps the destructor
            // from signalling it.
            server_ = -1;
            error_ = "pulseaudio ended at start: " + tail_of(log);
            return;
        }
        std::this_thread::sleep_for(50ms);
    }
    // server_ keeps its pid here, so the destructor still stops the slow server.
    error_ = "pulseaudio did not open its socket within 5 s: " + tail_of(log);
}

PulseSession::~PulseSession() {
    stop_child(player_);
    stop_child(server_);
    if (!folder_.empty()) {
        // The error_code overload keeps a failed deletion from throwing out of the destructor.
        std::error_code ignored;
        fs::remove_all(folder_, ignored);
    }
}

std::vector<std::string> PulseSession::variables() const {
    // ALSA reads the colon-separated files in order, so the session's asoundrc comes last and its
    // "!default" entries replace the system's.
    return {"PULSE_SERVER=unix:" + socket_, "ALSA_CONFIG_PATH=/usr/share/alsa/alsa.conf:" + folder_ + "/asoundrc"};
}

// Changes this whole process's environment, replacing existing values; the destructor does not
// restore them.
void PulseSession::enter() const {
    for (const auto& variable : variables()) {
        const auto at = variable.find('=');
        ::setenv(variable.substr(0, at).c_str(), variable.substr(at + 1).c_str(), 1);
    }
}

// /dev/zero never ends, so one player lasts until the destructor stops it and a second call starts
// nothing. True means that pacat was started, not that it already plays.
bool PulseSession::play_silence() {
    if (player_ > 0) return true;
    player_ = spawn_logged({"pacat", "--playback", "--raw", "--latency-msec=10", "/dev/zero"},
                           environment_with(variables()), folder_ + "/tools.log");
    return player_ > 0;
}

// Each call rewrites the same speech.wav, so calls on one session must not overlap. Only paplay
// needs the session's variables; espeak-ng just writes the file.
bool PulseSession::play_speech(const std::string& sentence) const {
    const std::string wav = folder_ + "/speech.wav";
    const std::string log = folder_ + "/tools.log";
    if (!run({"espeak-ng", "-w", wav, sentence}, environment_with({}), log)) return false;
    return run({"paplay", wav}, environment_with(variables()), log);
}

}  // namespace test_support
