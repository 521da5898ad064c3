#include "process/runner.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "utils/file.h"

extern char** environ;

namespace process {

namespace {

std::vector<char*> argv_of(const std::string& program, const std::vector<std::string>& arguments) {
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const std::string& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    return argv;
}

std::string error_text(int code) { return std::error_code(code, std::generic_category()).message(); }

// An anonymous file, closed when it goes.
struct MemoryFile {
    explicit MemoryFile(const char* name) : fd(memfd_create(name, MFD_CLOEXEC)) {}
    ~MemoryFile() {
        if (fd >= 0) ::close(fd);
    }
    MemoryFile(const MemoryFile&) = delete;
    MemoryFile& operator=(const MemoryFile&) = delete;
    int fd;
};

// At most limit + 1 bytes from the start of the file.
std::string read_from_start(int fd, std::size_t limit) {
    std::string text;
    char chunk[65536];
    off_t at = 0;
    while (text.size() <= limit) {
        const auto got = ::pread(fd, chunk, sizeof chunk, at);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        text.append(chunk, static_cast<std::size_t>(got));
        at += got;
    }
    return text;
}

}  // namespace

utils::Result<void> SystemProcessRunner::spawn(const std::string& program, const std::vector<std::string>& arguments) {
    std::vector<char*> argv = argv_of(program, arguments);
    pid_t child = 0;
    const int status = posix_spawnp(&child, program.c_str(), nullptr, nullptr, argv.data(), environ);
    if (status != 0) return utils::fail(error_text(status));
    std::thread([child] {
        int ignored = 0;
        while (waitpid(child, &ignored, 0) < 0 && errno == EINTR) {
        }
    }).detach();
    return {};
}

utils::Result<int> run_and_wait(const std::string& program, const std::vector<std::string>& arguments) {
    std::vector<char*> argv = argv_of(program, arguments);
    posix_spawn_file_actions_t actions;
    if (const int status = posix_spawn_file_actions_init(&actions); status != 0) return utils::fail(error_text(status));
    for (const int fd : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}) {
        posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", fd == STDIN_FILENO ? O_RDONLY : O_WRONLY, 0);
    }
    pid_t child = 0;
    const int status = posix_spawnp(&child, program.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (status != 0) return utils::fail(error_text(status));
    int outcome = 0;
    while (waitpid(child, &outcome, 0) < 0) {
        if (errno != EINTR) return utils::fail(error_text(errno));
    }
    if (WIFSIGNALED(outcome)) return 128 + WTERMSIG(outcome);
    return WEXITSTATUS(outcome);
}

// The standard files are anonymous files rather than pipes: a helper the
// command leaves behind that still holds them neither blocks the read nor
// dies of a broken pipe when it writes later.
utils::Result<CommandOutput> SystemCommandRunner::run(const std::string& program,
                                                      const std::vector<std::string>& arguments,
                                                      const CommandInput& input) {
    MemoryFile in("tiloma-command-input");
    MemoryFile out("tiloma-command-output");
    MemoryFile err("tiloma-command-errors");
    if (in.fd < 0 || out.fd < 0 || err.fd < 0) return utils::fail(error_text(errno));
    if (auto written = utils::write_all(in.fd, input.input); !written) return std::move(written).take_error();
    if (::lseek(in.fd, 0, SEEK_SET) < 0) return utils::fail(error_text(errno));

    std::vector<char*> argv = argv_of(program, arguments);
    posix_spawn_file_actions_t actions;
    if (const int status = posix_spawn_file_actions_init(&actions); status != 0) return utils::fail(error_text(status));
    posix_spawn_file_actions_adddup2(&actions, in.fd, STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, out.fd, STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, err.fd, STDERR_FILENO);
    pid_t child = 0;
    const int spawned = posix_spawnp(&child, program.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) return utils::fail(fmt::format("{} cannot be started: {}", program, error_text(spawned)));

    const auto deadline = std::chrono::steady_clock::now() + input.timeout;
    int outcome = 0;
    for (;;) {
        const pid_t ended = waitpid(child, &outcome, WNOHANG);
        if (ended == child) break;
        if (ended < 0 && errno != EINTR) return utils::fail(error_text(errno));
        if (std::chrono::steady_clock::now() >= deadline) {
            ::kill(child, SIGKILL);
            while (waitpid(child, &outcome, 0) < 0 && errno == EINTR) {
            }
            return utils::fail(fmt::format("{} did not end within {} ms", program, input.timeout.count()));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    CommandOutput result;
    result.status = WIFSIGNALED(outcome) ? 128 + WTERMSIG(outcome) : WEXITSTATUS(outcome);
    result.output = read_from_start(out.fd, input.max_output);
    result.errors = read_from_start(err.fd, std::size_t{64} << 10);
    if (result.output.size() > input.max_output) {
        return utils::fail(fmt::format("{} wrote more than {} bytes", program, input.max_output));
    }
    if (result.errors.size() > (std::size_t{64} << 10)) result.errors.resize(std::size_t{64} << 10);
    return result;
}

}  // namespace process
