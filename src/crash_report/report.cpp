/*
 * Formats the report texts and stores them in new files. ReportBuffer carries the signal path: the
 * time stamp, the signal report and the file path are all written through it into memory the
 * caller owns, without the heap. build_panic_report returns a std::string and so belongs to the
 * ordinary path. create_report_file yields a descriptor for a finished text, and write_all sends
 * the text to it.
 */
#include "crash_report/report.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>

namespace crash_report {
namespace {

constexpr std::int64_t kSecondsPerDay = 86400;

// Year, month and day of a day count from 1970-01-01 (proleptic Gregorian).
struct CivilDate {
    std::int64_t year;
    unsigned month;
    unsigned day;
};

CivilDate civil_from_days(std::int64_t days) {
    // Moves day 0 to 1 March of year 0, so a counted year ends with February and a leap day is its
    // last day. The lines below trace 1970-01-01, where days becomes 719468.
    days += 719468;
    // Integer division rounds toward zero, so a negative count is lowered first: -1 gives era -1,
    // not 0. For 719468 the era is 4 and 135080 days remain.
    const std::int64_t era = (days >= 0 ? days : days - 146096) / 146097;
    const auto day_of_era = static_cast<std::uint64_t>(days - era * 146097);
    // The corrections take the leap days out before dividing by 365: 135080 - 92 + 3 - 0 = 134991
    // gives year 369 of the era.
    const std::uint64_t year_of_era =
        (day_of_era - day_of_era / 1460 + day_of_era / 36524 - day_of_era / 146096) / 365;
    const std::uint64_t day_of_year = day_of_era - (365 * year_of_era + year_of_era / 4 - year_of_era / 100);
    // Months count from March, so 0 is March and 10 is January. Day 306 of the year gives (1530 +
    // 2) / 153 = 10, and the day of the month is 306 - 306 + 1 = 1.
    const std::uint64_t month_index = (5 * day_of_year + 2) / 153;
    const auto day = static_cast<unsigned>(day_of_year - (153 * month_index + 2) / 5 + 1);
    const auto month = static_cast<unsigned>(month_index < 10 ? month_index + 3 : month_index - 9);
    // January and February belong to the next calendar year: 369 + 1600 + 1 = 1970.
    const std::int64_t year = static_cast<std::int64_t>(year_of_era) + era * 400 + (month <= 2 ? 1 : 0);
    return {year, month, day};
}

}  // namespace

// A piece that does not fit is cut, not refused: with 3 bytes left, "Thread" adds "Thr".
void ReportBuffer::text(std::string_view text) {
    for (char c : text) {
        if (size_ == capacity_) return;
        data_[size_++] = c;
    }
}

void ReportBuffer::decimal(std::uint64_t number, int min_digits) {
    // The largest 64-bit number has 20 digits. They are produced lowest first and then written
    // backwards; the do loop gives zero its one digit.
    char digits[20];
    int count = 0;
    do {
        digits[count++] = static_cast<char>('0' + number % 10);
        number /= 10;
    } while (number != 0);
    // For 7 with min_digits 2, count is 1, so one zero is added and the result is "07".
    for (int i = count; i < min_digits; ++i) text("0");
    while (count > 0) {
        const char digit = digits[--count];
        text(std::string_view(&digit, 1));
    }
}

void ReportBuffer::hex(std::uint64_t number) {
    constexpr std::string_view kDigits = "0123456789abcdef";
    // Sixteen digits hold 64 bits. Leading zeros are left out, so 255 becomes "0xff".
    char digits[16];
    int count = 0;
    do {
        digits[count++] = kDigits[number & 0xF];
        number >>= 4;
    } while (number != 0);
    text("0x");
    while (count > 0) {
        const char digit = digits[--count];
        text(std::string_view(&digit, 1));
    }
}

std::int64_t now_seconds() {
    timespec now{};
    if (::clock_gettime(CLOCK_REALTIME, &now) != 0 || now.tv_sec < 0) return 0;
    return now.tv_sec;
}

void append_utc(ReportBuffer& out, std::int64_t seconds) {
    // A negative value would give a negative remainder, which the unsigned casts below would turn
    // into huge numbers.
    if (seconds < 0) seconds = 0;
    const CivilDate date = civil_from_days(seconds / kSecondsPerDay);
    // For 3661 seconds this gives 3661 / 3600 = 1, 61 % 60 = 1 and 3661 % 60 = 1, so "1970-01-01
    // 01:01:01".
    const auto of_day = static_cast<std::uint64_t>(seconds % kSecondsPerDay);
    out.decimal(static_cast<std::uint64_t>(date.year), 4);
    out.text("-");
    out.decimal(date.month, 2);
    out.text("-");
    out.decimal(date.day, 2);
    out.text(" ");
    out.decimal(of_day / 3600, 2);
    out.text(":");
    out.decimal(of_day / 60 % 60, 2);
    out.text(":");
    out.decimal(of_day % 60, 2);
}

std::string_view signal_text(int signal) {
    switch (signal) {
        case SIGABRT:
            return "SIGABRT - Abort signal (usually from assert or abort())";
        case SIGFPE:
            return "SIGFPE - Floating point exception (division by zero, overflow)";
        case SIGBUS:
            return "SIGBUS - Bus error (unaligned memory access, hardware fault)";
        case SIGSEGV:
            return "SIGSEGV - Segmentation fault (memory access violation)";
        default:
            return "UNKNOWN SIGNAL";
    }
}

void build_signal_report(ReportBuffer& out, std::int64_t seconds, int signal, const char* thread,
                         TraceWriter trace) {
    out.text("=== MRVANE CRASH REPORT ===\nTimestamp: ");
    append_utc(out, seconds);
    out.text("\nPlatform: Linux\nSignal: ");
    if (signal < 0) {
        out.text("-");
        // Widened before the sign is turned, because negating the smallest int would overflow.
        out.decimal(static_cast<std::uint64_t>(-static_cast<std::int64_t>(signal)));
    } else {
        out.decimal(static_cast<std::uint64_t>(signal));
    }
    out.text(" (");
    out.text(signal_text(signal));
    out.text(").\n\n");
    // Marks the place before the heading. When there is no trace, the buffer is cut back to it and
    // the "Not available" line takes the heading's place.
    const std::size_t heading = out.size();
    out.text("Stack Trace:\n");
    if (trace == nullptr || !trace(out)) {
        out.truncate(heading);
        out.text("Stack Trace: Not available\n");
    }
    out.text("\nThread: ");
    out.text(thread);
    out.text("\n\n=== END OF CRASH REPORT ===\n");
}

std::string build_panic_report(std::int64_t seconds, const PanicInfo& panic, std::string_view thread) {
    // The stamp takes 19 characters for years up to 9999.
    char timestamp[32];
    ReportBuffer time(timestamp, sizeof timestamp);
    append_utc(time, seconds);
    std::string report = "=== MRVANE PANIC REPORT ===\nTimestamp: ";
    report += time.view();
    report += "\nPlatform: Linux\n\nLocation: ";
    report += panic.location.file;
    report += ':' + std::to_string(panic.location.line) + ':' + std::to_string(panic.location.column);
    report += "\nMessage: ";
    report += panic.message ? *panic.message : "Unknown panic payload";
    report += "\nThread: ";
    report += thread;
    report += "\n\n=== END OF PANIC REPORT ===\n";
    return report;
}

int create_report_file(std::string_view folder, std::int64_t seconds, char* path, std::size_t path_capacity) {
    constexpr std::uint64_t kMaxSuffix = 1000;
    for (std::uint64_t suffix = 0; suffix <= kMaxSuffix; ++suffix) {
        // Each round starts again at the front of path and overwrites the name tried before: first
        // without a suffix, then _1 up to _1000.
        ReportBuffer name(path, path_capacity);
        name.text(folder);
        name.text("/crash_");
        name.decimal(static_cast<std::uint64_t>(seconds < 0 ? 0 : seconds));
        if (suffix > 0) {
            name.text("_");
            name.decimal(suffix);
        }
        name.text(".txt");
        // No room left means the name was cut or has no byte for its null. Either way nothing is
        // opened, so no file appears under a cut name.
        if (name.remaining() == 0) {
            errno = ENAMETOOLONG;
            return -1;
        }
        // The length is given because a plain "\0" literal would convert to an empty view and
        // append nothing.
        name.text(std::string_view("\0", 1));
        // O_EXCL makes the check and the creation one step, so two processes cannot both take the
        // same name. An error other than EEXIST ends the search, since another suffix would not
        // help.
        const int fd = ::open(path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd >= 0 || errno != EEXIST) return fd;
    }
    errno = EEXIST;
    return -1;
}

bool write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            // Interrupted before a byte was written, so the same bytes are offered again.
            if (errno == EINTR) continue;
            return false;
        }
        // After a short write of 60 out of 100 bytes, the next round offers the other 40.
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

}  // namespace crash_report
