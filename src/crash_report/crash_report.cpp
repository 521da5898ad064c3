/*
 * Writes a last report before the process ends, along two paths. Uncaught exceptions and
 * utils::fatal reach enhanced_panic_hook, which may allocate and log, and then end by abort. Fatal
 * signals reach sig_handler, which works from static buffers and the folder that
 * init_crash_reporter stored beforehand. Both paths restore the default action before the last
 * signal, so that it ends the process instead of starting another report. reporting_thread settles
 * which thread writes when several receive signals.
 */
#include "crash_report/crash_report.h"

#include <limits.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>

#include <spdlog/spdlog.h>

#include "crash_report/trace.h"
#include "logging/logging.h"
#include "paths/paths.h"
#include "utils/fatal.h"
#include "utils/thread.h"

namespace crash_report {
namespace {

constexpr int kSignals[] = {SIGSEGV, SIGABRT, SIGFPE, SIGBUS};
constexpr std::string_view kCrashBanner = "\n!!! APPLICATION CRASH !!!\n";
constexpr std::string_view kPanicBanner = "\n!!! APPLICATION PANIC !!!\n";

// Prepared by init_crash_reporter for the signal handler: the folder (empty
// when unknown) and the buffers it writes into.
char signal_folder[PATH_MAX] = {};
// Static storage keeps 64 KiB off the stack of the faulting thread. The warm-up trace uses it
// before the handlers are installed; afterwards it belongs to the thread named in
// reporting_thread.
char signal_report[64 * 1024];
// The extra 64 bytes hold the file name: "/crash_" (7), up to 19 digits, "_1000" (5), ".txt" (4)
// and the null make 36.
char signal_path[PATH_MAX + 64];

// The thread writing a signal report, 0 while none is.
std::atomic<pid_t> reporting_thread{0};
// An atomic built on a lock could wait for ever in the handler if the interrupted thread held that
// lock.
static_assert(std::atomic<pid_t>::is_always_lock_free);

std::string system_error_text(int code) { return std::system_category().message(code); }

// mkdir -p on a mutable path, with system calls only.
void make_folders(char* path) {
    // For "/a/b/c" this makes "/a" and "/a/b", and the call after the loop makes the whole path.
    // The search starts behind the first character, so a leading slash is not cut to an empty
    // name; path must therefore not be empty. Results are ignored, because an existing folder also
    // counts as an error and a real failure shows when the report file is opened.
    for (char* slash = std::strchr(path + 1, '/'); slash != nullptr; slash = std::strchr(slash + 1, '/')) {
        *slash = '\0';
        ::mkdir(path, 0777);
        *slash = '/';
    }
    ::mkdir(path, 0777);
}

void restore_default(int signal) {
    struct sigaction action{};
    action.sa_handler = SIG_DFL;
    sigemptyset(&action.sa_mask);
    ::sigaction(signal, &action, nullptr);
}

// When called from sig_handler the signal is blocked, so the raise stays pending and takes effect
// once the handler returns. Callers must return right after it.
void restore_default_and_raise(int signal) {
    restore_default(signal);
    ::raise(signal);
}

// The folder for reports, logging why there is none.
std::optional<std::filesystem::path> report_folder(bool log_unknown) {
    auto folder = paths::crash_reports_dir();
    if (folder) return std::move(*folder);
    // With a known root the failure is taken as one of creating the folder and is logged on each
    // call. An unknown root is logged only on request, which init_crash_reporter does not make.
    if (paths::app_root()) {
        logging::logger(kTarget)->error("[CrashReport] Failed to create crash report directory: {}", folder.error());
    } else if (log_unknown) {
        logging::logger(kTarget)->error("[CrashReport] Could not determine crash report directory");
    }
    return std::nullopt;
}

// After the panic report: end by SIGABRT, which is not reported again.
[[noreturn]] void end_after_panic() {
    restore_default(SIGABRT);
    std::abort();
}

[[noreturn]] void on_terminate() {
    PanicInfo panic{{"unknown", 0, 0}, std::nullopt};
    // Null when std::terminate ran without a current exception, for instance because a joinable
    // std::thread was destroyed. The message then stays unset and the report says "Unknown panic
    // payload".
    if (const std::exception_ptr current = std::current_exception()) {
        // An exception_ptr reveals its type only by being rethrown. A thrown int, for example,
        // ends in the last catch and leaves the message unset.
        try {
            std::rethrow_exception(current);
        } catch (const std::exception& error) {
            panic.message = error.what();
        } catch (const std::string& text) {
            panic.message = text;
        } catch (const char* text) {
            if (text != nullptr) panic.message = text;
        } catch (...) {
        }
    }
    enhanced_panic_hook(panic);
    end_after_panic();
}

void on_fatal(std::string_view message, const std::source_location& location) {
    enhanced_panic_hook({{location.file_name(), location.line(), location.column()}, std::string(message)});
    end_after_panic();
}

}  // namespace

// The order matters: folder, buffers and unwinder are ready before the first sigaction call, since
// a signal may arrive as soon as its handler is in place.
void init_crash_reporter() {
    const auto log = logging::logger(kTarget);
    log->info("[CrashReport] Initializing crash reporter...");
    if (const auto folder = report_folder(false)) {
        log->info("[CrashReport] Crash report directory: \"{}\"", folder->string());
        // Strictly smaller, because the copy takes the terminating null as well. A longer path
        // leaves signal_folder empty, and sig_handler then reports to standard error alone.
        if (folder->native().size() < sizeof signal_folder) {
            std::memcpy(signal_folder, folder->c_str(), folder->native().size() + 1);
        }
    }
    // The unwinder sets itself up on first use; that happens here rather
    // than inside a signal handler.
    ReportBuffer warm_up(signal_report, sizeof signal_report);
    write_stack_trace(warm_up);

    for (const int signal : kSignals) {
        struct sigaction action{};
        action.sa_handler = &sig_handler;
        sigemptyset(&action.sa_mask);
        action.sa_flags = SA_RESTART;
        ::sigaction(signal, &action, nullptr);
    }
    log->info("[CrashReport] Linux signal handlers installed");
    log->info("[CrashReport] Crash reporter initialized");
}

void install_panic_hook() {
    std::set_terminate(&on_terminate);
    utils::set_fatal_handler(&on_fatal);
}

void enhanced_panic_hook(const PanicInfo& panic) {
    // Building strings can throw, for example std::bad_alloc. Nothing may escape, because the
    // callers still have to reach end_after_panic; output finished before the throw stands.
    try {
        const std::string report = build_panic_report(now_seconds(), panic, utils::current_thread_name());
        logging::logger(kTarget)->error("[CrashReport] Application panicked:\n{}", report);
        write_crash_report(report);
        const std::string banner = std::string(kPanicBanner) + report + "\n";
        std::fwrite(banner.data(), 1, banner.size(), stderr);
        std::fflush(stderr);
    } catch (...) {
        // Nothing more can be reported.
    }
}

void sig_handler(int signal) {
    const pid_t self = gettid();
    pid_t none = 0;
    // A failed exchange puts the current holder into none. If thread 70 is reporting and thread 71
    // faults, 71 reads 70 and waits below; a fault of 70 itself reads its own number.
    if (!reporting_thread.compare_exchange_strong(none, self)) {
        // A fault inside this handler ends the process at once; on another
        // thread, the first report ends it.
        if (none == self) {
            restore_default_and_raise(signal);
            return;
        }
        // pause returns after a handled signal, hence the loop. Leaving the handler would run the
        // faulting instruction again.
        for (;;) ::pause();
    }
    ReportBuffer report(signal_report, sizeof signal_report);
    const std::int64_t seconds = now_seconds();
    build_signal_report(report, seconds, signal, utils::current_thread_name(), &write_stack_trace);
    if (signal_folder[0] != '\0') {
        // Repeated here because the folder may have been removed since start-up. The path is
        // changed in place, but each slash is put back.
        make_folders(signal_folder);
        const int fd = create_report_file(signal_folder, seconds, signal_path, sizeof signal_path);
        if (fd >= 0) {
            write_all(fd, report.view());
            ::close(fd);
        }
    }
    write_all(STDERR_FILENO, kCrashBanner);
    write_all(STDERR_FILENO, report.view());
    write_all(STDERR_FILENO, "\n");
    restore_default_and_raise(signal);
}

void write_crash_report(std::string_view report) {
    const auto log = logging::logger(kTarget);
    const auto folder = report_folder(true);
    if (!folder) return;
    std::string path(folder->native().size() + 64, '\0');
    const int fd = create_report_file(folder->native(), now_seconds(), path.data(), path.size());
    if (fd < 0) {
        log->error("[CrashReport] Failed to write crash report: {}", system_error_text(errno));
        return;
    }
    // The buffer was sized for the longest name; cutting it at the null keeps the unused bytes out
    // of the log lines.
    path.resize(std::strlen(path.c_str()));
    log->info("[CrashReport] Writing crash report to: \"{}\"", path);
    const bool written = write_all(fd, report);
    // Saved at once, because close may overwrite errno.
    const int write_error = errno;
    // Some file systems report a failed write only at close, so its result counts too. After a
    // failed write the earlier error is the one logged.
    if (::close(fd) != 0 && written) {
        log->error("[CrashReport] Failed to write crash report: {}", system_error_text(errno));
        return;
    }
    if (!written) {
        log->error("[CrashReport] Failed to write crash report: {}", system_error_text(write_error));
        return;
    }
    log->info("[CrashReport] Crash report saved successfully: {}", std::filesystem::path(path).filename().string());
}

}  // namespace crash_report
