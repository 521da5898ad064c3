/*
 * Carries engine and ggml messages to one process-wide destination: stderr until
 * transcribe_log_set is first called, then the callback it was given, or nowhere if that was null.
 * log_msg formats into a stack buffer and ggml_bridge copies ggml's text; both end in
 * log_dispatch, which reads the atomics without taking a lock.
 */
#include "core/log.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <exception>

#include "ggml.h"

namespace transcribe {

namespace {
// Stored in place of a null callback: messages are dropped.
void disabled_sentinel(transcribe_log_level, const char*, void*) {}

std::atomic<transcribe_log_callback> g_callback{nullptr};
std::atomic<void*> g_user_data{nullptr};

void ggml_bridge(enum ggml_log_level level, const char* text, void*) {
    if (text == nullptr) return;
    char buffer[1024];
    std::snprintf(buffer, sizeof(buffer), "%s", text);
    size_t n = std::strlen(buffer);
    // log_dispatch adds its own newline on stderr, so one trailing newline is dropped here:
    // "loaded\n" arrives as "loaded".
    if (n > 0 && buffer[n - 1] == '\n') buffer[n - 1] = '\0';
    log_dispatch(map_ggml_log_level(static_cast<int>(level)), buffer);
}
}  // namespace

transcribe_log_level map_ggml_log_level(int ggml_level) {
    static const transcribe_log_level table[] = {
        TRANSCRIBE_LOG_NONE, TRANSCRIBE_LOG_DEBUG, TRANSCRIBE_LOG_INFO,
        TRANSCRIBE_LOG_WARN, TRANSCRIBE_LOG_ERROR, TRANSCRIBE_LOG_CONT,
    };
    if (ggml_level < 0 || ggml_level > 5) return TRANSCRIBE_LOG_INFO;
    return table[ggml_level];
}

void log_dispatch(transcribe_log_level level, const char* text) {
    transcribe_log_callback callback = g_callback.load(std::memory_order_acquire);
    if (callback == disabled_sentinel) return;
    if (callback == nullptr) {
        std::fprintf(stderr, "%s\n", text);
        return;
    }
    // A throwing callback is stopped here because the caller may be ggml, whose C frames an
    // exception must not unwind through.
    try {
        callback(level, text, g_user_data.load(std::memory_order_relaxed));
    } catch (...) {
        std::fprintf(stderr, "transcribe: log callback threw; message dropped: %s\n", text);
    }
}

void log_msg(transcribe_log_level level, const char* format, ...) {
    char buffer[1024];
    va_list args;
    va_start(args, format);
    std::vsnprintf(buffer, sizeof(buffer), format, args);
    va_end(args);
    log_dispatch(level, buffer);
}

}  // namespace transcribe

extern "C" void transcribe_log_set(transcribe_log_callback callback, void* user_data) {
    using namespace transcribe;
    // Stored before the callback's release store, so a thread that acquires the new callback also
    // sees its user data.
    g_user_data.store(user_data, std::memory_order_relaxed);
    // Null becomes the sentinel because a stored nullptr already means "never set" and would print
    // to stderr.
    g_callback.store(callback != nullptr ? callback : disabled_sentinel, std::memory_order_release);
    ggml_log_set(ggml_bridge, nullptr);
}
