#pragma once
// Crash reports: a plain-text report in the crash reports folder, echoed to
// standard error, when the back end panics (an uncaught exception, or
// utils::fatal) or receives SIGSEGV, SIGABRT, SIGFPE or SIGBUS. Log lines
// carry the target "crash_report".

#include <string_view>

#include "crash_report/report.h"

namespace crash_report {

inline constexpr std::string_view kTarget = "crash_report";

// Once, early at start-up on the main thread: prepares the folder, the file
// name and the buffers the signal handler uses, and installs sig_handler
// for the four signals (replacing earlier handlers).
void init_crash_reporter();

// Makes enhanced_panic_hook the handler of uncaught exceptions
// (std::set_terminate) and of utils::fatal; the process then ends by
// SIGABRT without a second, signal report.
void install_panic_hook();

// Builds the panic report for the calling thread, logs it, writes it to a
// new report file and prints it to standard error. Returns; never throws.
void enhanced_panic_hook(const PanicInfo& panic);

// The fatal-signal handler: writes the report with async-signal-safe calls
// only, then restores the signal's default action and raises it again.
void sig_handler(int signal);

// Writes one report text to a new file in paths::crash_reports_dir;
// failures are logged only.
void write_crash_report(std::string_view report);

}  // namespace crash_report
