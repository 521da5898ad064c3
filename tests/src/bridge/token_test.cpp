/*
 * Checks that make_token yields fresh lowercase hex texts and that same_token accepts a text only
 * when length, characters and letter case agree with the expected one.
 */
#include <gtest/gtest.h>

#include <string>

#include "bridge/token.h"

namespace {

TEST(Token, Is256BitsOfHexAndFreshEachTime) {
    auto first = bridge::make_token();
    auto second = bridge::make_token();
    ASSERT_TRUE(first) << first.error();
    ASSERT_TRUE(second) << second.error();
    // A hex digit carries 4 bits, so 64 digits make 256.
    EXPECT_EQ(first->size(), 64u);
    EXPECT_EQ(first->find_first_not_of("0123456789abcdef"), std::string::npos) << *first;
    EXPECT_NE(*first, *second);
}

TEST(Token, ComparesWholeTexts) {
    struct Case {
        const char* given;
        bool same;
    };
    const Case cases[] = {
        {"abc123", true}, {"abc124", false}, {"abc12", false}, {"abc1234", false}, {"", false}, {"ABC123", false},
    };
    for (const auto& c : cases) EXPECT_EQ(bridge::same_token(c.given, "abc123"), c.same) << c.given;
}

}  // namespace
