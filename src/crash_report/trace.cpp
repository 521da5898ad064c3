/*
 * Walks the calling thread's stack with libunwind, from write_stack_trace outward to its callers,
 * and appends one line per frame. The walk stops at the last frame, at the frame limit, on an
 * unreadable address or when space runs short.
 */
#include "crash_report/trace.h"

#define UNW_LOCAL_ONLY
#include <libunwind.h>

namespace crash_report {
namespace {

// Kept free at the end of the buffer for the lines after the trace.
constexpr std::size_t kReportTail = 512;
constexpr std::size_t kMaxSymbol = 256;

}  // namespace

bool write_stack_trace(ReportBuffer& out) {
    unw_context_t context;
    unw_cursor_t cursor;
    if (unw_getcontext(&context) != 0 || unw_init_local(&cursor, &context) != 0) return false;
    int frames = 0;
    do {
        unw_word_t address = 0;
        if (unw_get_reg(&cursor, UNW_REG_IP, &address) != 0) break;
        // Checked before a line is begun, so lines stay whole: without its symbol a line needs at
        // most 45 bytes, within the 64 allowed.
        if (out.remaining() < kReportTail + kMaxSymbol + 64) break;
        out.text("  #");
        out.decimal(static_cast<std::uint64_t>(frames));
        out.text(" ");
        out.hex(address);
        char symbol[kMaxSymbol];
        unw_word_t offset = 0;
        const int named = unw_get_proc_name(&cursor, symbol, sizeof symbol, &offset);
        // -UNW_ENOMEM means the name was cut to fit; the shortened name is still printed.
        if (named == 0 || named == -UNW_ENOMEM) {
            symbol[sizeof symbol - 1] = '\0';
            out.text(" ");
            out.text(symbol);
            out.text("+");
            out.hex(offset);
        }
        out.text("\n");
        ++frames;
    } while (frames < kMaxTraceFrames && unw_step(&cursor) > 0);
    return frames > 0;
}

}  // namespace crash_report
