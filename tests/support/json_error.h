#pragma once
// Reader errors without the " at line L column C" that text reading adds.

#include <string>

namespace test_support {

inline std::string without_position(const std::string& error) {
    return error.substr(0, error.find(" at line "));
}

}  // namespace test_support
