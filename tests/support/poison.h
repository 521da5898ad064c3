// Poisons a locks::Mutex the way a failing holder does; header only.
#pragma once

#include <stdexcept>

namespace test_support {

template <class Mutex>
void poison(Mutex& mutex) {
    try {
        auto guard = mutex.lock();
        throw std::runtime_error("holder failed");
    } catch (const std::runtime_error&) {
    }
}

}  // namespace test_support
