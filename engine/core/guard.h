// The exception guard of every C entry point.
#pragma once

#include <exception>
#include <new>

#include "core/log.h"
#include "transcribe.h"

namespace transcribe {

// Runs body(); out of memory becomes 7, any other exception 8, each logged
// at error level under the entry point's name.
template <typename Body>
transcribe_status guarded(const char* entry, Body&& body) noexcept {
    try {
        return body();
    } catch (const std::bad_alloc&) {
        log_msg(TRANSCRIBE_LOG_ERROR, "%s: out of memory", entry);
        return TRANSCRIBE_ERR_OUT_OF_MEMORY;
    } catch (const std::exception& e) {
        log_msg(TRANSCRIBE_LOG_ERROR, "%s: caught backend exception: %s", entry, e.what());
        return TRANSCRIBE_ERR_BACKEND;
    } catch (...) {
        log_msg(TRANSCRIBE_LOG_ERROR, "%s: caught unknown backend exception", entry);
        return TRANSCRIBE_ERR_BACKEND;
    }
}

// The tensor library's timer initialisation, once per process.
void init_timer_once();

}  // namespace transcribe
