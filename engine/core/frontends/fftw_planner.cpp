/*
 * Holds one process-wide mutex, made on first use.
 */
#include "core/frontends/fftw_planner.h"

namespace transcribe {

std::mutex& fftw_planner_mutex() {
    static std::mutex mutex;
    return mutex;
}

}  // namespace transcribe
