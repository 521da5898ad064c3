/*
 * Checks the building blocks of crash reports without crashing anything: time text, signal
 * descriptions, the two report layouts and the creation of report files. Time, signal and thread
 * name are passed in as arguments, so whole reports can be compared as exact strings. Signal
 * reports are written through ReportBuffer into fixed character arrays, while panic reports come
 * back ready to compare.
 */
#include "crash_report/report.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <string>

#include "support/gguf_writer.h"
#include "utils/file.h"

namespace fs = std::filesystem;
using namespace crash_report;

namespace {

// The text lies in the local array, so it is copied into a string before the function returns.
std::string utc(std::int64_t seconds) {
    char text[64];
    ReportBuffer out(text, sizeof text);
    append_utc(out, seconds);
    return std::string(out.view());
}

// A time before the epoch is treated as 0, so -5 gives the text of 1970-01-01 00:00:00. The loop
// takes dates where calendar arithmetic easily slips: the last second of a day (86399), the first
// and last second of 2000-02-29 (951782400 and 951868799), 2024-02-29, and the ends of 2099 and
// 9999.
TEST(ReportTest, UtcByArithmeticMatchesTheCLibrary) {
    EXPECT_EQ(utc(1772373909), "2026-03-01 14:05:09");
    EXPECT_EQ(utc(-5), "1970-01-01 00:00:00");
    for (const std::int64_t seconds : {0LL, 59LL, 86399LL, 951782400LL, 951868799LL, 1709164800LL, 1767225600LL,
                                       4102444799LL, 253402300799LL}) {
        const std::time_t t = seconds;
        std::tm parts{};
        gmtime_r(&t, &parts);
        char expected[32];
        std::strftime(expected, sizeof expected, "%Y-%m-%d %H:%M:%S", &parts);
        EXPECT_EQ(utc(seconds), expected) << seconds;
    }
}

TEST(ReportTest, SignalTextsByLinuxNumber) {
    struct Case {
        int signal;
        int number;
        const char* text;
    };
    // The numbers are spelled out because they differ between systems: SIGBUS is 7 on Linux but 10
    // on macOS. So 10 has to give the unknown text here, as does SIGTERM, a real signal without a
    // description.
    const Case cases[] = {
        {SIGABRT, 6, "SIGABRT - Abort signal (usually from assert or abort())"},
        {SIGBUS, 7, "SIGBUS - Bus error (unaligned memory access, hardware fault)"},
        {SIGFPE, 8, "SIGFPE - Floating point exception (division by zero, overflow)"},
        {SIGSEGV, 11, "SIGSEGV - Segmentation fault (memory access violation)"},
        {SIGTERM, 15, "UNKNOWN SIGNAL"},
        {10, 10, "UNKNOWN SIGNAL"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.signal, c.number);
        EXPECT_EQ(signal_text(c.signal), c.text) << c.number;
    }
}

TEST(ReportTest, SignalReportLayout) {
    char text[1024];
    ReportBuffer out(text, sizeof text);
    // A null trace writer gives the one-line "Not available" form in place of the list of frames.
    build_signal_report(out, 1767225600, SIGSEGV, "main", nullptr);
    EXPECT_EQ(out.view(),
              "=== MRVANE CRASH REPORT ===\n"
              "Timestamp: 2026-01-01 00:00:00\n"
              "Platform: Linux\n"
              "Signal: 11 (SIGSEGV - Segmentation fault (memory access violation)).\n"
              "\n"
              "Stack Trace: Not available\n"
              "\n"
              "Thread: main\n"
              "\n"
              "=== END OF CRASH REPORT ===\n");

    // Writes over the same array, so the view of the first report must not be read after this.
    ReportBuffer traced(text, sizeof text);
    // The callback adds its frames straight to the report and returns true to say that there is a
    // trace; the heading and the blank line after it come from build_signal_report.
    build_signal_report(traced, 0, SIGBUS, "audio", [](ReportBuffer& trace) {
        trace.text("  #0 0x1 f+0x2\n");
        return true;
    });
    EXPECT_EQ(traced.view(),
              "=== MRVANE CRASH REPORT ===\n"
              "Timestamp: 1970-01-01 00:00:00\n"
              "Platform: Linux\n"
              "Signal: 7 (SIGBUS - Bus error (unaligned memory access, hardware fault)).\n"
              "\n"
              "Stack Trace:\n"
              "  #0 0x1 f+0x2\n"
              "\n"
              "Thread: audio\n"
              "\n"
              "=== END OF CRASH REPORT ===\n");
}

TEST(ReportTest, PanicReportLayout) {
    PanicInfo panic{{"src/models/model_manager.cpp", 120, 9}, "two\nlines"};
    EXPECT_EQ(build_panic_report(1772373909, panic, "unknown"),
              "=== MRVANE PANIC REPORT ===\n"
              "Timestamp: 2026-03-01 14:05:09\n"
              "Platform: Linux\n"
              "\n"
              "Location: src/models/model_manager.cpp:120:9\n"
              "Message: two\nlines\n"
              "Thread: unknown\n"
              "\n"
              "=== END OF PANIC REPORT ===\n");
    // With no message set, a fixed phrase takes its place and the line itself stays in the report.
    panic.message.reset();
    EXPECT_NE(build_panic_report(0, panic, "main").find("\nMessage: Unknown panic payload\nThread: main\n"),
              std::string::npos);
}

// The time is the same in all three calls, so the second and third find names already taken and
// move on to _1 and _2. Writing its own name into each file shows that a later call did not
// overwrite an earlier report.
TEST(ReportTest, ASecondReportInTheSameSecondGetsASuffix) {
    const fs::path folder = test_support::temp_dir();
    char path[512];
    for (const char* name : {"crash_100.txt", "crash_100_1.txt", "crash_100_2.txt"}) {
        const int fd = create_report_file(folder.string(), 100, path, sizeof path);
        // Stops the test here, so that nothing is written to or closed on a descriptor of -1.
        ASSERT_GE(fd, 0) << std::strerror(errno);
        EXPECT_TRUE(write_all(fd, name));
        ::close(fd);
        EXPECT_EQ(fs::path(path), folder / name);
    }
    EXPECT_EQ(*utils::read_file(folder / "crash_100.txt"), "crash_100.txt");
    EXPECT_EQ(*utils::read_file(folder / "crash_100_1.txt"), "crash_100_1.txt");

    // A missing folder is not created at this level. Failures return -1 with the reason in errno,
    // which is read right after the call, before other library calls can change it. In the second
    // failure an 8-byte path buffer is too small for the name.
    EXPECT_EQ(create_report_file((folder / "missing").string(), 100, path, sizeof path), -1);
    EXPECT_EQ(errno, ENOENT);
    EXPECT_EQ(create_report_file(folder.string(), 100, path, 8), -1);
    EXPECT_EQ(errno, ENAMETOOLONG);
}

}  // namespace
