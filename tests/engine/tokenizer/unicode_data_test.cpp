// The committed code-point table is what the generator makes from the
// system's Unicode data.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "support/gguf_writer.h"

namespace {

// Runs the generator into a temporary file and compares it with the committed one byte for byte,
// so a hand edit of the table or newer system data makes it fail.
TEST(UnicodeData, GeneratorReproducesCommittedTable) {
    const char* source_dir = std::getenv("TILOMA_SOURCE_DIR");
    if (source_dir == nullptr) GTEST_SKIP() << "TILOMA_SOURCE_DIR not set";
    const std::string python = "/usr/bin/python3";
    const std::string unicode_data = "/usr/share/unicode/UnicodeData.txt";
    const std::string prop_list = "/usr/share/unicode/PropList.txt";
    // A machine without these inputs can't run the comparison, so the test is skipped, not failed.
    if (!std::filesystem::exists(python) || !std::filesystem::exists(unicode_data) ||
        !std::filesystem::exists(prop_list)) {
        GTEST_SKIP() << "python3 or the unicode-data files are missing";
    }
    const std::filesystem::path dir = std::filesystem::path(source_dir) / "engine/core/tokenizer";
    const std::string output = test_support::temp_path("transcribe_unicode_data.cpp");
    // The single quotes keep a path with spaces together as one shell argument.
    const std::string command = python + " '" + (dir / "gen_unicode_data.py").string() + "' '" + unicode_data +
                                "' '" + prop_list + "' -o '" + output + "'";
    ASSERT_EQ(std::system(command.c_str()), 0) << command;

    const auto generated = test_support::read_bytes(output);
    const auto committed = test_support::read_bytes((dir / "transcribe_unicode_data.cpp").string());
    // Two empty results would compare equal, so the committed file is checked for content first.
    ASSERT_FALSE(committed.empty());
    EXPECT_LT(committed.size(), 1u << 20);
    EXPECT_TRUE(generated == committed) << "regenerate with gen_unicode_data.py";
}

}  // namespace
