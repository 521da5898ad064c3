#include "utils/text.h"

#include <gtest/gtest.h>

namespace {

TEST(Utf8, ValidityAndLossyConversion) {
    struct Case {
        std::string text;
        bool valid;
        std::string lossy;
    };
    const Case cases[] = {
        {"", true, ""},
        {"/home/用户/models", true, "/home/用户/models"},
        {"a\xFF" "b", false, "a\xEF\xBF\xBD" "b"},
        {"\xE4\xBD", false, "\xEF\xBF\xBD\xEF\xBF\xBD"},          // cut short
        {"\xC0\xAF", false, "\xEF\xBF\xBD\xEF\xBF\xBD"},          // over-long
        {"\xED\xA0\x80", false, "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // surrogate
    };
    for (const Case& c : cases) {
        EXPECT_EQ(utils::is_valid_utf8(c.text), c.valid) << c.text;
        EXPECT_EQ(utils::from_utf8_lossy(c.text), c.lossy) << c.text;
    }
}

}  // namespace
