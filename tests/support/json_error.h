#pragma once
// Checks of record reader errors, without the " at line L column C" that
// reading text adds.

#include <gtest/gtest.h>

#include <string>

#include "json/codec.h"

namespace test_support {

inline std::string without_position(const std::string& error) {
    return error.substr(0, error.find(" at line "));
}

// Reading text as T fails with error (position left out).
template <class T>
void expect_read_error(const std::string& text, const std::string& error) {
    SCOPED_TRACE(text);
    const auto read = json::from_text<T>(text);
    ASSERT_FALSE(read.ok());
    EXPECT_EQ(without_position(read.error()), error);
}

}  // namespace test_support
