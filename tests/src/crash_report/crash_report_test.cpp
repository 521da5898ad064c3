/*
 * Crashes child processes on purpose, by signal and by uncaught exception, and checks what they
 * leave behind: the signal that ended them, the text on stderr and the report file. The fixture
 * points XDG_CONFIG_HOME at a temporary folder beforehand, so the child writes its report where
 * the parent then looks. The reporter is set up inside the child, which leaves the test process's
 * own handlers alone. Regular expressions describe the two layouts, because times and addresses
 * differ from run to run, and their capture groups hand the variable parts to the checks.
 */
#include "crash_report/crash_report.h"

#include <gtest/gtest.h>

#include <signal.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/forked.h"
#include "support/gguf_writer.h"
#include "support/scoped_env.h"
#include "utils/fatal.h"
#include "utils/file.h"
#include "utils/thread.h"

namespace fs = std::filesystem;

namespace {

// Members are initialised in the order they are declared, and both env_ and folder_ are built from
// root_, so root_ has to stay first.
class CrashReportTest : public ::testing::Test {
protected:
    // With an error code passed in, a folder that does not exist yields an empty list instead of
    // an exception.
    std::vector<fs::path> reports() const {
        std::vector<fs::path> found;
        std::error_code error;
        for (const auto& entry : fs::directory_iterator(folder_, error)) found.push_back(entry.path());
        return found;
    }
    // The one report written, or "" when there is not exactly one.
    std::string only_report() const {
        const auto found = reports();
        // The empty string matches neither report layout, so no file, or a second one, shows up as
        // a failed match in the caller.
        if (found.size() != 1) return "";
        EXPECT_TRUE(std::regex_match(found[0].filename().string(), std::regex("crash_[0-9]+\\.txt")))
            << found[0];
        return *utils::read_file(found[0]);
    }
    // Stands a file where the folder was, so no report can be written there.
    void block_folder() const {
        // The folder has to go first, since a stream cannot open a directory for writing. The
        // stream makes no parent folders either; both callers run init_crash_reporter before this.
        fs::remove_all(folder_);
        std::ofstream(folder_) << "x";
    }

    fs::path root_ = test_support::temp_dir();
    test_support::ScopedEnv env_{"XDG_CONFIG_HOME", (root_ / "config").c_str()};
    fs::path folder_ = root_ / "config" / "tiloma" / "User Data" / "crash_reports";
};

// Layout of a signal report with a captured trace.
const std::regex kSignalReport(
    "=== MRVANE CRASH REPORT ===\n"
    "Timestamp: [0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}\n"
    "Platform: Linux\n"
    "Signal: ([0-9]+) \\(([^\n]*)\\)\\.\n"
    "\n"
    "Stack Trace:\n"
    "((?:  #[0-9]+ 0x[0-9a-f]+(?: [^\n]+\\+0x[0-9a-f]+)?\n)+)"
    "\n"
    "Thread: ([^\n]*)\n"
    "\n"
    "=== END OF CRASH REPORT ===\n");

// In this regex dialect "." does not match a line break, so the message group adds it as an
// alternative: a panic text may span lines. Groups: 1 location, 2 message, 3 thread.
const std::regex kPanicReport(
    "=== MRVANE PANIC REPORT ===\n"
    "Timestamp: [0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}\n"
    "Platform: Linux\n"
    "\n"
    "Location: ([^\n]*)\n"
    "Message: ((?:.|\n)*)\n"
    "Thread: ([^\n]*)\n"
    "\n"
    "=== END OF PANIC REPORT ===\n");

// The volatile access keeps the compiler from dropping a store whose result nobody reads.
void segfault() {
    // Not null, so the sanitizers' null check lets the access through to the
    // hardware.
    *reinterpret_cast<volatile int*>(std::uintptr_t{16}) = 1;
}

TEST_F(CrashReportTest, FatalSignalsWriteTheReportAndEndTheProcessBySignal) {
    struct Case {
        int signal;
        void (*crash)();
        const char* thread;
        bool remove_folder;  // removed after start-up: the handler makes it again
    };
    // The cases also vary the thread that crashes. A thread started by spawn_thread is reported
    // under the name given to it, a plain std::thread as "unknown".
    const Case cases[] = {
        {SIGSEGV, &segfault, "main", false},
        {SIGABRT, [] { utils::spawn_thread("recognizer", [] { std::abort(); }).join(); }, "recognizer", false},
        {SIGFPE, [] { ::raise(SIGFPE); }, "main", true},
        {SIGBUS, [] { std::thread([] { ::raise(SIGBUS); }).join(); }, "unknown", false},
    };
    for (const Case& c : cases) {
        // A report left by the case before would make two files, and only_report would then return
        // "".
        fs::remove_all(folder_);
        const auto outcome = test_support::run_in_child([&] {
            crash_report::init_crash_reporter();
            if (c.remove_folder) fs::remove_all(folder_);
            c.crash();
        });
        // Writing the report must not swallow the signal: the parent still has to see the child
        // ended by the same one.
        EXPECT_EQ(outcome.signal, c.signal) << outcome.stderr_text;
        const std::string report = only_report();
        std::smatch parts;
        ASSERT_TRUE(std::regex_match(report, parts, kSignalReport)) << c.signal << "\n" << report;
        EXPECT_EQ(parts[1].str(), std::to_string(c.signal));
        EXPECT_EQ(parts[2].str(), crash_report::signal_text(c.signal));
        // The trace is taken inside the handler, so the handler's own frame is in it. Finding its
        // name shows that symbols are resolved, not just addresses printed.
        EXPECT_NE(parts[3].str().find("sig_handler"), std::string::npos) << parts[3];
        EXPECT_EQ(parts[4].str(), c.thread);
        // Full equality shows that stderr carries the same text as the file, between the banner
        // and one extra line break, and nothing else.
        EXPECT_EQ(outcome.stderr_text, "\n!!! APPLICATION CRASH !!!\n" + report + "\n");
    }
}

TEST_F(CrashReportTest, AnUnwritableFolderStillPrintsTheReport) {
    const auto outcome = test_support::run_in_child([&] {
        crash_report::init_crash_reporter();
        // Blocked after start-up, so it is the handler that meets the unusable path.
        block_folder();
        ::raise(SIGSEGV);
    });
    EXPECT_EQ(outcome.signal, SIGSEGV);
    EXPECT_TRUE(fs::is_regular_file(folder_));
    const std::string banner = "\n!!! APPLICATION CRASH !!!\n";
    // rfind with position 0 can match at the start alone, so this is a "starts with" test.
    ASSERT_EQ(outcome.stderr_text.rfind(banner, 0), 0u) << outcome.stderr_text;
    // Cuts off the banner in front and the one extra line break at the end, leaving the bare
    // report.
    EXPECT_TRUE(std::regex_match(outcome.stderr_text.substr(banner.size(), outcome.stderr_text.size() - banner.size() - 1),
                                 kSignalReport))
        << outcome.stderr_text;
}

// An exception that escapes carries no source position, hence "unknown:0:0"; utils::fatal reports
// where it was called. The message is what() for a std::exception, the text itself for a
// std::string and a fixed phrase for an int.
TEST_F(CrashReportTest, PanicsWriteThePanicReportOnly) {
    struct Case {
        void (*panic)();
        std::string location;  // a regular expression
        const char* message;
        const char* thread;
    };
    // Counts down to the row that calls utils::fatal. Adding or removing a line between here and
    // that row, even a comment, breaks the expected location.
    const int fatal_line = __LINE__ + 6;
    const Case cases[] = {
        {[] { std::thread([] { throw std::runtime_error("model state lost\nsecond line"); }).join(); },
         "unknown:0:0", "model state lost\nsecond line", "unknown"},
        {[] { utils::spawn_thread("idle-checker", [] { throw 42; }).join(); }, "unknown:0:0",
         "Unknown panic payload", "idle-checker"},
        {[] { utils::fatal("settings lost"); }, ".*crash_report_test\\.cpp:" + std::to_string(fatal_line) + ":[0-9]+",
         "settings lost", "main"},
        {[] { throw std::string("owned text"); }, "unknown:0:0", "owned text", "main"},
    };
    for (const Case& c : cases) {
        fs::remove_all(folder_);
        const auto outcome = test_support::run_in_child([&] {
            crash_report::init_crash_reporter();
            // Both hooks are active in the child, so a panic, which ends in SIGABRT, could also
            // set off the signal report. That would put extra text on stderr and fail the exact
            // comparison below.
            crash_report::install_panic_hook();
            c.panic();
        });
        EXPECT_EQ(outcome.signal, SIGABRT) << outcome.stderr_text;
        const std::string report = only_report();
        std::smatch parts;
        ASSERT_TRUE(std::regex_match(report, parts, kPanicReport)) << report;
        // Matched as an expression because the folder in front of the file name and the column
        // depend on the build.
        EXPECT_TRUE(std::regex_match(parts[1].str(), std::regex(c.location))) << parts[1];
        EXPECT_EQ(parts[2].str(), c.message);
        EXPECT_EQ(parts[3].str(), c.thread);
        EXPECT_EQ(outcome.stderr_text, "\n!!! APPLICATION PANIC !!!\n" + report + "\n");
    }
}

TEST_F(CrashReportTest, APanicWithAnUnwritableFolderStillPrintsTheReport) {
    const auto outcome = test_support::run_in_child([&] {
        crash_report::init_crash_reporter();
        crash_report::install_panic_hook();
        block_folder();
        utils::fatal("no folder");
    });
    EXPECT_EQ(outcome.signal, SIGABRT);
    const std::string banner = "\n!!! APPLICATION PANIC !!!\n";
    ASSERT_EQ(outcome.stderr_text.rfind(banner, 0), 0u) << outcome.stderr_text;
    std::smatch parts;
    // Kept in a named string because the match results hold iterators into the text they came
    // from.
    const std::string report = outcome.stderr_text.substr(banner.size(), outcome.stderr_text.size() - banner.size() - 1);
    ASSERT_TRUE(std::regex_match(report, parts, kPanicReport)) << outcome.stderr_text;
    EXPECT_EQ(parts[2].str(), "no folder");
}

}  // namespace
