// FFTW's planner is not thread-safe (only executing a plan is): every plan
// made or destroyed in the engine holds this lock.
#pragma once

#include <mutex>

namespace transcribe {

std::mutex& fftw_planner_mutex();

}  // namespace transcribe
