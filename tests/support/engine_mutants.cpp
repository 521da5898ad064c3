#include "support/engine_mutants.h"

#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <deque>
#include <fstream>

#include "support/gguf_writer.h"
#include "support/log_capture.h"
#include "support/mutator.h"
#include "core/arch.h"
#include "core/model.h"
#include "support/sensevoice_fixture.h"
#include "transcribe.h"

// Present only when the program runs under the address sanitizer.
extern "C" {
int __sanitizer_install_malloc_and_free_hooks(void (*malloc_hook)(const volatile void*, size_t),
                                              void (*free_hook)(const volatile void*)) __attribute__((weak));
int __lsan_do_recoverable_leak_check() __attribute__((weak));
}

namespace test_support {

namespace {

// Exit code of a child stopped by the allocation hook.
constexpr int k_hook_exit = 86;

std::vector<float> short_signal() {
    std::vector<float> pcm(4000);  // 0.25 s at 16 kHz
    uint32_t noise = 12345;
    for (size_t i = 0; i < pcm.size(); ++i) {
        noise = noise * 1664525u + 1013904223u;
        const float n = static_cast<float>(noise >> 8) / 16777216.0f - 0.5f;
        pcm[i] = 0.3f * std::sin(2.0f * 3.14159265f * 400.0f * static_cast<float>(i) / 16000.0f) + 0.02f * n;
    }
    return pcm;
}

// State the allocation hook reads; plain data, set before each mutant.
volatile uint64_t g_current_seed = 0;
int g_report_fd = -1;

bool is_allocation_failure(const std::string& line) {
    return line.find("insufficient memory") != std::string::npos ||
           line.find("failed to allocate") != std::string::npos;
}

// What went wrong with the mutant at `path`, judged from its statuses and
// the log; empty when it loaded and ran, or was refused with a message.
std::string check_mutant(const MutantFamily& family, const std::string& path, const std::vector<float>& pcm) {
    LogCapture log;
    auto verdict = [&](const char* stage, transcribe_status status) -> std::string {
        bool error_logged = false;
        for (const auto& [level, text] : log.lines()) {
            if (is_allocation_failure(text)) return std::string(stage) + ": an allocation was refused: " + text;
            error_logged = error_logged || level == TRANSCRIBE_LOG_ERROR;
        }
        if (status == TRANSCRIBE_OK) return {};
        if (status == TRANSCRIBE_ERR_OUT_OF_MEMORY) return std::string(stage) + " ran out of memory (status 7)";
        if (!error_logged) {
            return std::string(stage) + " failed with status " + std::to_string(status) + " but logged no error";
        }
        return {};
    };

    transcribe_model* model = nullptr;
    const transcribe_status load_status = transcribe_model_load_file(path.c_str(), nullptr, &model);
    if (load_status != TRANSCRIBE_OK && model != nullptr) return "a failed load handed out a model";
    if (std::string v = verdict("load", load_status); !v.empty() || load_status != TRANSCRIBE_OK) {
        transcribe_model_free(model);
        return v;
    }

    if (family.after_load != nullptr) {
        log.clear();
        if (std::string v = family.after_load(model, verdict); !v.empty()) {
            transcribe_model_free(model);
            return v;
        }
    }
    // Families that cannot run yet stop after loading.
    if (model->arch == nullptr || model->arch->run == nullptr) {
        transcribe_model_free(model);
        return {};
    }

    transcribe_session_params session_params;
    transcribe_session_params_init(&session_params);
    session_params.n_threads = 1;
    transcribe_session* session = nullptr;
    const transcribe_status init_status = transcribe_session_init(model, &session_params, &session);
    std::string result = verdict("session init", init_status);
    if (init_status == TRANSCRIBE_OK) {
        const transcribe_status run_status =
            transcribe_run(session, pcm.data(), static_cast<int>(pcm.size()), nullptr);
        result = verdict("run", run_status);
        if (result.empty() && run_status == TRANSCRIBE_OK) {
            // Every result the run reports must be readable.
            const int n_tokens = transcribe_n_tokens(session);
            for (int i = 0; i < n_tokens; ++i) {
                transcribe_token token;
                transcribe_token_init(&token);
                if (transcribe_get_token(session, i, &token) != TRANSCRIBE_OK || token.text == nullptr) {
                    result = "run: token " + std::to_string(i) + " unreadable";
                    break;
                }
            }
            if (std::strlen(transcribe_full_text(session)) > 4096) result = "run: implausibly long text";
        }
        transcribe_session_free(session);
    }
    transcribe_model_free(model);
    return result;
}

void report_big_allocation(const volatile void*, size_t size) {
    if (size <= k_mutant_allocation_limit) return;
    char line[160];
    const int n = std::snprintf(line, sizeof(line), "F %llu asked for %zu bytes in one allocation (limit %llu)\n",
                                static_cast<unsigned long long>(g_current_seed), size,
                                static_cast<unsigned long long>(k_mutant_allocation_limit));
    if (n > 0) {
        const ssize_t written = write(g_report_fd, line, static_cast<size_t>(n));
        (void)written;
    }
    _exit(k_hook_exit);
}

void ignore_free(const volatile void*) {}

// Without the sanitizer's hook, the address space is capped so that a
// request above the limit fails (and shows up as status 7 or a refused
// allocation) instead of taking the machine's memory.
void limit_allocations() {
    if (__sanitizer_install_malloc_and_free_hooks != nullptr) {
        __sanitizer_install_malloc_and_free_hooks(report_big_allocation, ignore_free);
        return;
    }
    std::ifstream statm("/proc/self/statm");
    uint64_t pages = 0;
    statm >> pages;
    const uint64_t in_use = pages * static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
    const rlimit limit = {in_use + k_mutant_allocation_limit, in_use + k_mutant_allocation_limit};
    setrlimit(RLIMIT_AS, &limit);
}

void send(int fd, const std::string& line) {
    std::string text = line;
    for (char& c : text) {
        if (c == '\n') c = ' ';
    }
    text += '\n';
    size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n <= 0 && errno != EINTR) return;
        if (n > 0) done += static_cast<size_t>(n);
    }
}

bool leaks_found() { return __lsan_do_recoverable_leak_check != nullptr && __lsan_do_recoverable_leak_check() != 0; }

// Body of a child: runs seeds [first, end), reporting on `fd` with lines
// "S seed" (starting), "F seed reason" (failed), "L" (the batch leaked) and
// "D" (done). With check_each, leaks are looked for after every mutant.
[[noreturn]] void child_main(int fd, const MutantFamily& family, const std::vector<uint8_t>& base, uint64_t first,
                             uint64_t end, bool check_each) {
    g_report_fd = fd;
    limit_allocations();
    const bool leak_checks = !leaks_found();  // leaks from before the fork would show in every check
    if (!leak_checks) send(fd, "N leaks present before the mutants ran; leak checks are off");
    const std::vector<float> pcm = short_signal();
    const std::string path = temp_path("mutant-" + std::to_string(getpid()) + ".gguf");
    for (uint64_t seed = first; seed < end; ++seed) {
        g_current_seed = seed;
        send(fd, "S " + std::to_string(seed));
        std::string mutation;
        write_bytes(path, gguf_mutant(base, seed, mutation));
        const std::string reason = check_mutant(family, path, pcm);
        if (!reason.empty()) send(fd, "F " + std::to_string(seed) + " " + reason);
        if (reason.empty() && check_each && leak_checks && leaks_found()) {
            // The leak stays in this process; a fresh child takes the next seed.
            send(fd, "F " + std::to_string(seed) + " leaked memory (the sanitizer's report is above)");
            _exit(0);
        }
    }
    std::remove(path.c_str());
    send(fd, !check_each && leak_checks && leaks_found() ? "L" : "D");
    _exit(0);
}

struct Job {
    uint64_t first = 0;
    uint64_t end = 0;
    bool check_each = false;
};

struct Worker {
    pid_t pid = -1;
    int fd = -1;
    Job job;
    uint64_t current = 0;       // seed last started
    bool started = false;       // some seed was started
    bool reported = false;      // the current seed already has a failure
    bool done = false;          // the child said "D" or "L"
    std::string buffer;
    std::chrono::steady_clock::time_point progress;
};

std::string exit_text(int status) {
    if (WIFSIGNALED(status)) return "killed by signal " + std::to_string(WTERMSIG(status));
    if (WIFEXITED(status)) return "exited with code " + std::to_string(WEXITSTATUS(status));
    return "ended with status " + std::to_string(status);
}

// The integer keys the sweep walks; bools (one byte) are left to the random
// rewrites, as every value but 0 reads the same.
std::vector<IntField> sweep_fields(const std::vector<IntField>& fields) {
    std::vector<IntField> out;
    for (const IntField& f : fields_of_kind(fields, IntField::kv_value)) {
        if (f.width >= 4) out.push_back(f);
    }
    return out;
}

}  // namespace

std::vector<uint8_t> sensevoice_mutation_base() {
    SenseVoiceShape shape;
    shape.n_blocks = 3;
    shape.tp_blocks = 2;
    GgufWriter w;
    add_sensevoice_keys(w, shape);
    // Optional keys, so that their readers get damaged input too.
    w.set_string("stt.variant", "sensevoice-small");
    w.set_bool("stt.capability.lang_detect", true);
    w.set_strings("general.languages", {"zh", "en", "yue", "ja", "ko"});
    w.set_f32s("tokenizer.ggml.scores", std::vector<float>(shape.tokens.size(), -1.0f));
    w.set_u32("tokenizer.ggml.unknown_token_id", 13);
    w.set_u32("tokenizer.ggml.blank_token_id", 0);
    add_sensevoice_tensors(w, shape, 3);
    const std::string path = temp_path("mutation-base.gguf");
    if (!w.write(path)) return {};
    std::vector<uint8_t> bytes = read_bytes(path);
    std::remove(path.c_str());
    return bytes;
}

std::vector<uint8_t> sensevoice_mutant(const std::vector<uint8_t>& base, uint64_t seed, std::string& mutation) {
    return gguf_mutant(base, seed, mutation);
}

const MutantFamily& sensevoice_mutants() {
    static const MutantFamily family = {"sensevoice", sensevoice_mutation_base, nullptr};
    return family;
}

std::vector<uint8_t> gguf_mutant(const std::vector<uint8_t>& base, uint64_t seed, std::string& mutation) {
    std::vector<uint8_t> bytes = base;
    Mutator mutator(seed);
    size_t header_end = 0;
    const std::vector<IntField> fields = gguf_int_fields(base, &header_end);
    // One seed in nine walks the (metadata value, candidate) pairs in turn, so
    // each integer key meets every large value within a few thousand seeds.
    // The rest are random damage to the keys and the tensor table, where bytes
    // decide sizes; one in fifty may land anywhere, tensor data included (such
    // mutants mostly load, and a run under the sanitizer is what costs time).
    if (seed % 9 == 0) {
        mutator.rewrite_field_by_index(bytes, sweep_fields(fields), seed / 9);
    } else {
        if (seed % 50 != 1) mutator.set_region(0, header_end);
        mutator.mutate(bytes, fields);
    }
    mutation = mutator.describe();
    return bytes;
}

std::string run_sensevoice_mutant(uint64_t seed, std::string* mutation) {
    return run_mutant(sensevoice_mutants(), seed, mutation);
}

std::string run_mutant(const MutantFamily& family, uint64_t seed, std::string* mutation) {
    g_report_fd = STDERR_FILENO;
    g_current_seed = seed;
    limit_allocations();
    std::string what;
    const std::vector<uint8_t> bytes = gguf_mutant(family.base(), seed, what);
    if (mutation != nullptr) *mutation = what;
    const std::string path = temp_path("mutant-" + std::to_string(seed) + ".gguf");
    write_bytes(path, bytes);
    std::string reason = check_mutant(family, path, short_signal());
    std::remove(path.c_str());
    return reason;
}

std::vector<MutantFailure> run_sensevoice_mutants(uint64_t first_seed, int count, const MutantRunOptions& options) {
    return run_mutants(sensevoice_mutants(), first_seed, count, options);
}

std::vector<MutantFailure> run_mutants(const MutantFamily& family, uint64_t first_seed, int count,
                                       const MutantRunOptions& options) {
    std::vector<MutantFailure> failures;
    const std::vector<uint8_t> base = family.base();
    auto fail = [&](uint64_t seed, const std::string& reason) {
        MutantFailure f;
        f.seed = seed;
        gguf_mutant(base, seed, f.mutation);
        f.reason = reason;
        std::fprintf(stderr, "mutant %llu failed: %s [%s]\n", static_cast<unsigned long long>(seed), reason.c_str(),
                     f.mutation.c_str());
        failures.push_back(std::move(f));
    };
    {
        // The unmutated model must load and run, or no mutant means anything.
        const std::string path = temp_path("mutation-base-check.gguf");
        write_bytes(path, base);
        if (const std::string reason = check_mutant(family, path, short_signal()); !reason.empty() || base.empty()) {
            fail(0, "the unmutated model: " + (reason.empty() ? std::string("not written") : reason));
            return failures;
        }
    }

    std::deque<Job> jobs;
    const uint64_t batch = static_cast<uint64_t>(std::max(1, options.batch));
    const uint64_t end = first_seed + static_cast<uint64_t>(std::max(0, count));
    for (uint64_t s = first_seed; s < end; s += batch) jobs.push_back({s, std::min(end, s + batch), false});

    std::fflush(stdout);
    std::fflush(stderr);
    std::vector<Worker> workers(static_cast<size_t>(std::max(1, options.workers)));
    auto start = [&](Worker& w, const Job& job) {
        int fds[2];
        if (pipe(fds) != 0) return false;
        const pid_t pid = fork();
        if (pid < 0) {
            close(fds[0]);
            close(fds[1]);
            return false;
        }
        if (pid == 0) {
            close(fds[0]);
            child_main(fds[1], family, base, job.first, job.end, job.check_each);
        }
        close(fds[1]);
        w = Worker{};
        w.pid = pid;
        w.fd = fds[0];
        w.job = job;
        w.progress = std::chrono::steady_clock::now();
        return true;
    };
    // Handles one line from a child.
    auto handle = [&](Worker& w, const std::string& line) {
        if (line.empty()) return;
        if (line[0] == 'S') {
            w.current = std::stoull(line.substr(2));
            w.started = true;
            w.reported = false;
            w.progress = std::chrono::steady_clock::now();
        } else if (line[0] == 'F') {
            const size_t space = line.find(' ', 2);
            fail(std::stoull(line.substr(2, space - 2)), space == std::string::npos ? "" : line.substr(space + 1));
            w.reported = true;
        } else if (line[0] == 'L') {
            jobs.push_back({w.job.first, w.job.end, true});  // again, one leak check per mutant
            w.done = true;
        } else if (line[0] == 'N') {
            std::fprintf(stderr, "%s\n", line.substr(2).c_str());
        } else if (line[0] == 'D') {
            w.done = true;
        }
    };
    // A child that ended: whatever it was running when it died fails, and
    // the rest of its job goes back on the queue.
    auto finish = [&](Worker& w, const std::string& why) {
        close(w.fd);
        int status = 0;
        waitpid(w.pid, &status, 0);
        const bool clean = WIFEXITED(status) && WEXITSTATUS(status) == 0 && w.done;
        if (!clean) {
            const uint64_t seed = w.started ? w.current : w.job.first;
            if (!w.reported || !why.empty()) {
                fail(seed, why.empty() ? "the child running it " + exit_text(status) +
                                             " (a crash or sanitizer report; see standard error)"
                                       : why);
            }
            if (seed + 1 < w.job.end) jobs.push_front({seed + 1, w.job.end, w.job.check_each});
            // The seeds before it lost their leak check with the child.
            if (!w.job.check_each && seed > w.job.first) jobs.push_back({w.job.first, seed, true});
        }
        w.pid = -1;
        w.fd = -1;
    };

    for (;;) {
        for (Worker& w : workers) {
            if (w.pid < 0 && !jobs.empty()) {
                const Job job = jobs.front();
                jobs.pop_front();
                if (!start(w, job)) {
                    fail(job.first, std::string("could not start a child: ") + std::strerror(errno));
                    return failures;
                }
            }
        }
        std::vector<pollfd> polls;
        std::vector<Worker*> owners;
        for (Worker& w : workers) {
            if (w.pid < 0) continue;
            polls.push_back({w.fd, POLLIN, 0});
            owners.push_back(&w);
        }
        if (polls.empty()) break;
        const int ready = poll(polls.data(), polls.size(), 1000);
        if (ready < 0 && errno != EINTR) break;
        const auto now = std::chrono::steady_clock::now();
        for (size_t i = 0; i < polls.size(); ++i) {
            Worker& w = *owners[i];
            if ((polls[i].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
                char chunk[4096];
                const ssize_t n = read(w.fd, chunk, sizeof(chunk));
                if (n > 0) {
                    w.buffer.append(chunk, static_cast<size_t>(n));
                    for (size_t eol; (eol = w.buffer.find('\n')) != std::string::npos;) {
                        const std::string line = w.buffer.substr(0, eol);
                        w.buffer.erase(0, eol + 1);
                        handle(w, line);
                    }
                    continue;
                }
                if (n == 0 || (n < 0 && errno != EINTR)) {
                    finish(w, "");
                    continue;
                }
            }
            if (now - w.progress > std::chrono::seconds(options.watchdog_seconds)) {
                kill(w.pid, SIGKILL);
                w.reported = false;
                finish(w, "no result within " + std::to_string(options.watchdog_seconds) + " s (a hang)");
            }
        }
    }
    return failures;
}

std::string describe_failures(const std::vector<MutantFailure>& failures) {
    std::string text;
    for (const MutantFailure& f : failures) {
        text += "seed " + std::to_string(f.seed) + ": " + f.reason + " [" + f.mutation + "]\n";
    }
    return text;
}

}  // namespace test_support
