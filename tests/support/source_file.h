// Reads a file of the source tree (a golden file) in tests; header only.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>

namespace test_support {

// The bytes of <source tree>/relative; CTest sets TILOMA_SOURCE_DIR.
inline std::string read_source_file(std::string_view relative) {
    const char* source = std::getenv("TILOMA_SOURCE_DIR");
    EXPECT_NE(source, nullptr) << "TILOMA_SOURCE_DIR is set by CTest";
    std::ifstream in(std::string(source ? source : ".") + "/" + std::string(relative), std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

}  // namespace test_support
