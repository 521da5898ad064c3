/*
 * Checks how a version text is cut down to its base, and how the gate compares the bases of the
 * loaded engine and of the bindings.
 */
#include <gtest/gtest.h>

#include "tonvera/version.h"

namespace {

namespace version = tonvera::version;

TEST(VersionBase, LeadingDigitsAndDots) {
    struct Case {
        const char* text;
        const char* base;
    };
    // The base ends at the first character that is neither digit nor dot, and trailing dots are
    // then removed: "0.1.." gives "0.1", and "..." gives nothing.
    const Case cases[] = {
        {"0.1.3", "0.1.3"}, {"0.1.3-rc1", "0.1.3"}, {"0.1.", "0.1"}, {"0.1..", "0.1"},
        {"v0.1.3", ""},     {"", ""},               {"12.0+git", "12.0"}, {"...", ""},
    };
    for (const Case& c : cases) EXPECT_EQ(version::base(c.text), c.base) << c.text;
}

TEST(VersionGate, EqualBasesPass) {
    EXPECT_FALSE(version::mismatch("0.1.3", "0.1.3"));
    EXPECT_FALSE(version::mismatch("0.1.3-rc1", "0.1.3"));
}

TEST(VersionGate, OtherBaseNamesBothVersions) {
    EXPECT_EQ(version::mismatch("0.1.4", "0.1.3"),
              "loaded transcribe library is 0.1.4, but these bindings were generated for 0.1.3 "
              "(base versions must match pre-1.0)");
    EXPECT_EQ(version::mismatch("0.1.3.1-dev", "0.1.3"),
              "loaded transcribe library is 0.1.3.1-dev, but these bindings were generated for 0.1.3 "
              "(base versions must match pre-1.0)");
    EXPECT_TRUE(version::mismatch("", "0.1.3"));
}

TEST(VersionGate, TheLinkedEnginePassesEveryTime) {
    // The second pass checks that a repeated call succeeds too.
    for (int i = 0; i < 2; ++i) EXPECT_TRUE(version::ensure_compatible().ok());
}

}  // namespace
