#pragma once
// The texts of crash and panic reports and the report files, built without
// heap allocation or locks where a signal handler uses them.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace crash_report {

// Where a panic was raised; file "unknown", line and column 0 for an
// uncaught exception, which carries no location.
struct PanicLocation {
    std::string file;
    std::uint32_t line = 0;
    std::uint32_t column = 0;
};

struct PanicInfo {
    PanicLocation location;
    std::optional<std::string> message;  // none: the payload is not text
};

// Appends text to a fixed buffer; what does not fit is dropped.
// Async-signal-safe.
class ReportBuffer {
public:
    ReportBuffer(char* data, std::size_t capacity) : data_(data), capacity_(capacity) {}

    void text(std::string_view text);
    void decimal(std::uint64_t number, int min_digits = 1);
    void hex(std::uint64_t number);

    std::string_view view() const { return {data_, size_}; }
    std::size_t size() const { return size_; }
    void truncate(std::size_t size) { size_ = size < size_ ? size : size_; }
    std::size_t remaining() const { return capacity_ - size_; }

private:
    char* data_;
    std::size_t capacity_;
    std::size_t size_ = 0;
};

// Appends the stack trace of the calling thread; false when none could be
// captured (then nothing is appended).
using TraceWriter = bool (*)(ReportBuffer& out);

// Whole seconds since the Unix epoch, 0 before it. Async-signal-safe.
std::int64_t now_seconds();

// "YYYY-MM-DD HH:MM:SS" in UTC, by arithmetic. Async-signal-safe.
void append_utc(ReportBuffer& out, std::int64_t seconds);

// The report text of a signal by its Linux number; "UNKNOWN SIGNAL" for any
// other.
std::string_view signal_text(int signal);

// The signal report. Async-signal-safe when trace is.
void build_signal_report(ReportBuffer& out, std::int64_t seconds, int signal, const char* thread,
                         TraceWriter trace);

std::string build_panic_report(std::int64_t seconds, const PanicInfo& panic, std::string_view thread);

// Creates a new report file in folder: crash_<seconds>.txt, or
// crash_<seconds>_<n>.txt (n from 1) when that name is taken, so no report
// replaces another. The full path goes to path. Returns the open descriptor,
// or -1 with errno set. Async-signal-safe.
int create_report_file(std::string_view folder, std::int64_t seconds, char* path, std::size_t path_capacity);

// Writes all bytes, retrying short writes; false with errno set on failure.
// Async-signal-safe.
bool write_all(int fd, std::string_view bytes);

}  // namespace crash_report
