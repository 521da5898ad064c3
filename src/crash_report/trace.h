#pragma once
// The calling thread's stack trace from libunwind's local unwinder.

#include "crash_report/report.h"

namespace crash_report {

// One line per frame: "  #<n> <address> <symbol>+<offset>" (the symbol as
// the binary names it, left out when unknown), at most kMaxTraceFrames
// lines, leaving room in out for the rest of the report. False when no
// frame could be read. Async-signal-safe.
inline constexpr int kMaxTraceFrames = 100;
bool write_stack_trace(ReportBuffer& out);

}  // namespace crash_report
