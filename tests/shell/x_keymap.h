// The test display's keyboard map without the keysym v, while alive.
// Kept apart from the tests: Xlib's macros clash with gtest's names.
#pragma once

#include <memory>
#include <string>

namespace test_support {

class KeymapWithoutV {
public:
    explicit KeymapWithoutV(const std::string& display);
    ~KeymapWithoutV();
    KeymapWithoutV(const KeymapWithoutV&) = delete;
    KeymapWithoutV& operator=(const KeymapWithoutV&) = delete;

    bool ok() const;
    // How many keycodes the map gives v (or V) now.
    int keycodes_with_v() const;

private:
    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace test_support
