// Owned copies of the engine's stream records.
#pragma once

#include <cstdint>
#include <string>

namespace tonvera::streaming {

struct StreamText {
    std::string text;       // the whole current hypothesis
    std::string committed;  // settled text
    std::string tentative;  // provisional tail

    // committed immediately followed by tentative.
    std::string display() const { return committed + tentative; }
};

struct StreamUpdate {
    bool changed = false;
    bool is_final = false;
    int32_t revision = 0;
    int64_t received_ms = 0;
    int64_t committed_ms = 0;
    int64_t uncommitted_ms = 0;
    uint8_t committed_changed = 0;
    uint8_t tentative_changed = 0;
};

}  // namespace tonvera::streaming
