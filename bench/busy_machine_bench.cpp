// Recognition on a busy machine: the bench starts N busy processes of its
// own (one spinning loop each, bounded in time, stopped by their ids after
// the row) and times a 10 s sensevoice run (Q8_0, full size) and a 10 s
// whisper base run (Q8_0; one window, greedy, no fallback) at the session's
// default thread count, beside the same runs on the quiet machine at 1
// thread, at half the CPUs and at the default.
//
//   busy_machine_bench [--busy 0,H,N] [--reps 3] [--models sensevoice,whisper]
//
// N is the number of CPUs this process may use and H half of it; the quiet
// rows come first. Goals: with N busy, the default-thread run within 2.5x
// its quiet one-thread time; with H busy, within 1.3x the quiet H-thread
// time.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/backend.h"
#include "model_load.h"
#include "models/sensevoice/sensevoice.h"
#include "models/whisper/whisper.h"
#include "support/sensevoice_fixture.h"
#include "support/whisper_fixture.h"
#include "timing.h"
#include "transcribe.h"

namespace {

using bench::now_s;
using bench::stats;
using bench::Stats;

// Longest a busy process lives if this bench dies before stopping it.
constexpr double kBusyLimitS = 900;
// Time the busy processes get to spread over the CPUs before a row's runs.
constexpr int kBusySettleMs = 500;

std::vector<pid_t> start_busy(int n) {
    std::vector<pid_t> pids;
    for (int i = 0; i < n; ++i) {
        const pid_t pid = fork();
        if (pid == 0) {
            volatile double x = 1.0;
            const double end = now_s() + kBusyLimitS;
            while (now_s() < end) {
                for (int k = 0; k < 100000; ++k) x = x * 1.0000001 + 1e-9;
            }
            _exit(0);
        }
        if (pid > 0) pids.push_back(pid);
    }
    // A machine that is busy already, not one just getting busy: the loops,
    // forked on this CPU, are spread over the others before the runs.
    if (!pids.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(kBusySettleMs));
    return pids;
}

void stop_busy(const std::vector<pid_t>& pids) {
    for (pid_t pid : pids) kill(pid, SIGKILL);
    for (pid_t pid : pids) waitpid(pid, nullptr, 0);
}

std::string load_average() {
    std::ifstream in("/proc/loadavg");
    std::string one;
    in >> one;
    return one;
}

struct Model {
    std::string name;
    transcribe_model* model = nullptr;
    std::vector<float> pcm;
    transcribe_run_params params;
    transcribe_whisper_run_ext ext;
};

// Wall times of `reps` runs after a warm-up, and the compute threads the last run used.
bool time_runs(Model& m, int threads, int reps, std::vector<double>& ms, int& used) {
    transcribe_session_params sp;
    transcribe_session_params_init(&sp);
    sp.n_threads = threads;
    transcribe_session* session = nullptr;
    if (transcribe_session_init(m.model, &sp, &session) != 0) return false;
    const transcribe_run_params* params = m.name == "whisper" ? &m.params : nullptr;
    bool ok = transcribe_run(session, m.pcm.data(), int(m.pcm.size()), params) == 0;
    for (int r = 0; ok && r < reps; ++r) {
        const double t0 = now_s();
        ok = transcribe_run(session, m.pcm.data(), int(m.pcm.size()), params) == 0;
        ms.push_back((now_s() - t0) * 1000.0);
    }
    used = m.name == "whisper" ? static_cast<transcribe::whisper::WhisperSession*>(session)->cpu.compute_threads()
                               : static_cast<transcribe::sensevoice::SenseVoiceSession*>(session)->cpu.compute_threads();
    transcribe_session_free(session);
    if (!ok) std::fprintf(stderr, "%s: run failed\n", m.name.c_str());
    return ok;
}

}  // namespace

int main(int argc, char** argv) {
    const int cpus = transcribe::hardware_threads();
    const int half = std::max(1, cpus / 2);
    std::vector<int> busy_counts = {0, half, cpus};
    int reps = 3;
    std::vector<std::string> names = {"sensevoice", "whisper"};
    for (int i = 1; i + 1 < argc; i += 2) {
        if (std::strcmp(argv[i], "--busy") == 0) busy_counts = bench::parse_list(argv[i + 1]);
        if (std::strcmp(argv[i], "--reps") == 0) reps = std::max(1, std::atoi(argv[i + 1]));
        if (std::strcmp(argv[i], "--models") == 0) {
            names.clear();
            std::stringstream ss(argv[i + 1]);
            for (std::string t; std::getline(ss, t, ',');) names.push_back(t);
        }
    }
    transcribe_log_set(nullptr, nullptr);

    std::vector<Model> models;
    for (const std::string& name : names) {
        Model m;
        m.name = name;
        const std::string path = "/tmp/tiloma-busy-" + std::to_string(getpid()) + "-" + name + ".gguf";
        const pid_t writer = fork();  // the writer's heap stays in a child
        if (writer == 0) {
            const test_support::WhisperShape base = test_support::base_whisper_shape(GGML_TYPE_Q8_0);
            const bool ok = name == "whisper"
                                ? !test_support::write_whisper_model(path, base, 42).empty()
                                : test_support::write_full_sensevoice(path, GGML_TYPE_Q8_0);
            _exit(ok ? 0 : 1);
        }
        int status = 1;
        if (writer < 0 || waitpid(writer, &status, 0) != writer || status != 0) {
            std::fprintf(stderr, "cannot write %s\n", path.c_str());
            return 1;
        }
        m.model = bench::load_cpu_model(path);
        std::remove(path.c_str());
        if (m.model == nullptr) return 1;
        m.pcm = bench::speech_like(10);
        transcribe_whisper_run_ext_init(&m.ext);
        m.ext.temperature_increment = 0.0f;
        m.ext.seed = 1;
        transcribe_run_params_init(&m.params);
        m.params.timestamps = TRANSCRIBE_TIMESTAMPS_NONE;
        m.params.language = "en";
        m.params.ext = &m.ext;
        models.push_back(std::move(m));
    }

    std::printf("%d CPUs usable\n\n| model | busy processes | threads asked (used) | load | run ms (min / med) | "
                "/ quiet 1 thread | / quiet %d threads |\n|---|---|---|---|---|---|---|\n",
                cpus, half);
    std::fflush(stdout);
    for (Model& m : models) {
        double quiet_one = 0, quiet_half = 0;
        auto row = [&](int busy, int threads) -> bool {
            const std::vector<pid_t> pids = start_busy(busy);
            const std::string load_before = load_average();
            std::vector<double> ms;
            int used = 0;
            const bool ok = time_runs(m, threads, reps, ms, used);
            const std::string load_after = load_average();
            stop_busy(pids);
            if (!ok) return false;
            const Stats s = stats(ms);
            if (busy == 0 && threads == 1) quiet_one = s.min;
            if (busy == 0 && threads == half) quiet_half = s.min;
            const std::string asked = threads > 0 ? std::to_string(threads) : "default";
            std::printf("| %s | %d | %s (%d) | %s - %s | %.0f / %.0f | %.2f | %.2f |\n", m.name.c_str(), busy,
                        asked.c_str(), used, load_before.c_str(), load_after.c_str(), s.min, s.median,
                        quiet_one > 0 ? s.min / quiet_one : 0.0, quiet_half > 0 ? s.min / quiet_half : 0.0);
            std::fflush(stdout);
            return true;
        };
        if (!row(0, 1) || !row(0, half) || !row(0, 0)) return 1;
        for (int busy : busy_counts) {
            if (busy > 0 && !row(busy, 0)) return 1;
        }
        transcribe_model_free(m.model);
    }
    return 0;
}
