/*
 * Starts programs through posix_spawnp and turns their wait status into an exit status or an error
 * text. Every launch goes through one helper that sets the child's signal state; the launches
 * differ in how they wait, which is on a detached thread, by blocking the caller, or by polling
 * against a deadline. Where output is wanted, the child's standard files are in-memory files, with
 * the input written before the start and the output read after the end.
 */
#include "process/runner.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <future>
#include <memory>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "utils/file.h"

extern char** environ;

namespace process {

namespace {

// Borrows the characters of program and arguments, so both must outlive the vector. The closing
// null pointer marks the end of the list for the spawn call.
std::vector<char*> argv_of(const std::string& program, const std::vector<std::string>& arguments) {
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const std::string& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    return argv;
}

std::string error_text(int code) { return std::error_code(code, std::generic_category()).message(); }

// Takes the raw status from waitpid: a child ended by SIGKILL (9) gives 137, one that exits with 3
// gives 3.
int exit_status(int outcome) { return WIFSIGNALED(outcome) ? 128 + WTERMSIG(outcome) : WEXITSTATUS(outcome); }

// posix_spawnp with the child's signal mask emptied and the stop signals
// at their default action (the program blocks them for its own threads).
int start(pid_t& child, const std::string& program, const std::vector<std::string>& arguments,
          const posix_spawn_file_actions_t* actions) {
    std::vector<char*> argv = argv_of(program, arguments);
    posix_spawnattr_t attributes;
    if (const int status = posix_spawnattr_init(&attributes); status != 0) return status;
    sigset_t none;
    sigset_t stops;
    sigemptyset(&none);
    sigemptyset(&stops);
    for (const int signal : {SIGINT, SIGTERM, SIGHUP, SIGPIPE}) sigaddset(&stops, signal);
    int status = posix_spawnattr_setsigmask(&attributes, &none);
    if (status == 0) status = posix_spawnattr_setsigdefault(&attributes, &stops);
    // The mask and the default set count only when their flags are set; without them the child
    // would inherit the caller's blocked signals.
    if (status == 0) status = posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    if (status == 0) status = posix_spawnp(&child, program.c_str(), actions, &attributes, argv.data(), environ);
    posix_spawnattr_destroy(&attributes);
    return status;
}

// Gives the raw wait status, or -1 when waitpid fails for good, with errno left for the caller. An
// interrupted wait is retried, as giving up there would leave the child unreaped.
int wait_child(pid_t child) {
    int outcome = 0;
    while (waitpid(child, &outcome, 0) < 0) {
        if (errno != EINTR) return -1;
    }
    return outcome;
}

// An anonymous file, closed when it goes.
struct MemoryFile {
    // Close-on-exec keeps this descriptor out of started programs; the copies dup2 makes on 0, 1
    // and 2 do not inherit the flag.
    explicit MemoryFile(const char* name) : fd(memfd_create(name, MFD_CLOEXEC)) {}
    ~MemoryFile() {
        if (fd >= 0) ::close(fd);
    }
    // A copy would close the same descriptor a second time.
    MemoryFile(const MemoryFile&) = delete;
    MemoryFile& operator=(const MemoryFile&) = delete;
    int fd;
};

// At most limit + 1 bytes from the start of the file.
std::string read_from_start(int fd, std::size_t limit) {
    std::string text;
    char chunk[65536];
    off_t at = 0;
    // A result longer than limit is the caller's sign of overflow. The last chunk is kept whole:
    // with limit 65536 and a 200000-byte file, two full reads give 131072 bytes and the loop
    // stops.
    while (text.size() <= limit) {
        // The child's duplicate shares this file's offset, which its writes have moved to the end;
        // pread uses its own position and leaves the shared one alone.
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
    pid_t child = 0;
    if (const int status = start(child, program, arguments, nullptr); status != 0) return utils::fail(error_text(status));
    std::thread([child] { wait_child(child); }).detach();
    return {};
}

utils::Result<std::optional<int>> SystemProcessRunner::spawn_and_wait_for(const std::string& program,
                                                                         const std::vector<std::string>& arguments,
                                                                         std::chrono::milliseconds wait) {
    pid_t child = 0;
    if (const int status = start(child, program, arguments, nullptr); status != 0) return utils::fail(error_text(status));
    // Shared with the thread, so the promise survives an early return below; the thread then still
    // reaps the child and its result goes unread.
    auto ended = std::make_shared<std::promise<int>>();
    auto outcome = ended->get_future();
    std::thread([child, ended] { ended->set_value(wait_child(child)); }).detach();
    if (outcome.wait_for(wait) != std::future_status::ready) return std::optional<int>();
    const int raw = outcome.get();
    if (raw < 0) return utils::fail("the started program cannot be waited for");
    return std::optional<int>(exit_status(raw));
}

utils::Result<int> run_and_wait(const std::string& program, const std::vector<std::string>& arguments) {
    posix_spawn_file_actions_t actions;
    if (const int status = posix_spawn_file_actions_init(&actions); status != 0) return utils::fail(error_text(status));
    for (const int fd : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}) {
        // The mode can be 0 because nothing is created here.
        posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", fd == STDIN_FILENO ? O_RDONLY : O_WRONLY, 0);
    }
    pid_t child = 0;
    const int status = start(child, program, arguments, &actions);
    // Released before the status is looked at, so that success and failure both free it.
    posix_spawn_file_actions_destroy(&actions);
    if (status != 0) return utils::fail(error_text(status));
    const int outcome = wait_child(child);
    if (outcome < 0) return utils::fail(error_text(errno));
    return exit_status(outcome);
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
    // The child reads through the same file offset, which the write left at the end; without the
    // rewind it would see an empty input.
    if (::lseek(in.fd, 0, SEEK_SET) < 0) return utils::fail(error_text(errno));

    std::vector<char*> argv = argv_of(program, arguments);
    posix_spawn_file_actions_t actions;
    if (const int status = posix_spawn_file_actions_init(&actions); status != 0) return utils::fail(error_text(status));
    posix_spawn_file_actions_adddup2(&actions, in.fd, STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, out.fd, STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, err.fd, STDERR_FILENO);
    pid_t child = 0;
    const int spawned = start(child, program, arguments, &actions);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) return utils::fail(fmt::format("{} cannot be started: {}", program, error_text(spawned)));

    const auto deadline = std::chrono::steady_clock::now() + input.timeout;
    int outcome = 0;
    for (;;) {
        // Gives 0 while the child runs. Asking before the deadline test means that a child found
        // ended counts as ended, even when the time is already up.
        const pid_t ended = waitpid(child, &outcome, WNOHANG);
        if (ended == child) break;
        if (ended < 0 && errno != EINTR) return utils::fail(error_text(errno));
        if (std::chrono::steady_clock::now() >= deadline) {
            ::kill(child, SIGKILL);
            // SIGKILL cannot be caught, so this blocking wait is for reaping the child before the
            // failure is returned.
            while (waitpid(child, &outcome, 0) < 0 && errno == EINTR) {
            }
            return utils::fail(fmt::format("{} did not end within {} ms", program, input.timeout.count()));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    CommandOutput result;
    result.status = exit_status(outcome);
    result.output = read_from_start(out.fd, input.max_output);
    result.errors = read_from_start(err.fd, std::size_t{64} << 10);
    if (result.output.size() > input.max_output) {
        return utils::fail(fmt::format("{} wrote more than {} bytes", program, input.max_output));
    }
    // Too much error text is cut to 64 KiB (65536 bytes), whereas too much output fails the run.
    if (result.errors.size() > (std::size_t{64} << 10)) result.errors.resize(std::size_t{64} << 10);
    return result;
}

}  // namespace process
