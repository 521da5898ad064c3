#include "support/mutant_runner.h"

#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>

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

// State the allocation hook reads; plain data, set before each mutant.
volatile uint64_t g_current_seed = 0;
int g_report_fd = -1;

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
[[noreturn]] void child_main(int fd, const MutantTarget& target, uint64_t first, uint64_t end, bool check_each) {
    g_report_fd = fd;
    limit_allocations();
    const bool leak_checks = !leaks_found();  // leaks from before the fork would show in every check
    if (!leak_checks) send(fd, "N leaks present before the mutants ran; leak checks are off");
    for (uint64_t seed = first; seed < end; ++seed) {
        g_current_seed = seed;
        send(fd, "S " + std::to_string(seed));
        std::string mutation;
        const std::string reason = target.check(target.mutate(target.base, seed, mutation));
        if (!reason.empty()) send(fd, "F " + std::to_string(seed) + " " + reason);
        if (reason.empty() && check_each && leak_checks && leaks_found()) {
            // The leak stays in this process; a fresh child takes the next seed.
            send(fd, "F " + std::to_string(seed) + " leaked memory (the sanitizer's report is above)");
            _exit(0);
        }
    }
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

}  // namespace

std::vector<MutantFailure> run_mutants(const MutantTarget& target, uint64_t first_seed, int count,
                                       const MutantRunOptions& options) {
    std::vector<MutantFailure> failures;
    auto fail = [&](uint64_t seed, const std::string& reason) {
        MutantFailure f;
        f.seed = seed;
        target.mutate(target.base, seed, f.mutation);
        f.reason = reason;
        std::fprintf(stderr, "%s mutant %llu failed: %s [%s]\n", target.name.c_str(), static_cast<unsigned long long>(seed), reason.c_str(),
                     f.mutation.c_str());
        failures.push_back(std::move(f));
    };
    // The unmutated input must be accepted, or no mutant means anything.
    if (const std::string reason = target.check(target.base); !reason.empty() || target.base.empty()) {
        fail(0, "the unmutated " + target.name + ": " + (target.base.empty() ? std::string("empty") : reason));
        return failures;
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
            // A mutant's abort is reported by its status; the tensor
            // library's debugger backtrace would only cost seconds each.
            setenv("GGML_NO_BACKTRACE", "1", 1);
            child_main(fds[1], target, job.first, job.end, job.check_each);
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

std::string run_mutant(const MutantTarget& target, uint64_t seed, std::string* mutation) {
    g_report_fd = STDERR_FILENO;
    g_current_seed = seed;
    limit_allocations();
    std::string what;
    const std::vector<uint8_t> bytes = target.mutate(target.base, seed, what);
    if (mutation != nullptr) *mutation = what;
    return target.check(bytes);
}

std::string describe_failures(const std::vector<MutantFailure>& failures) {
    std::string text;
    for (const MutantFailure& f : failures) {
        text += "seed " + std::to_string(f.seed) + ": " + f.reason + " [" + f.mutation + "]\n";
    }
    return text;
}

}  // namespace test_support
