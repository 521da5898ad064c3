/*
 * Initialises ggml's timer exactly once, even when threads call it concurrently.
 */
#include <mutex>

#include "core/guard.h"
#include "ggml.h"

namespace transcribe {

void init_timer_once() {
    static std::once_flag once;
    std::call_once(once, [] { ggml_time_init(); });
}

}  // namespace transcribe
