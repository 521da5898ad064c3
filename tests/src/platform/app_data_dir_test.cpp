/*
 * Checks how the data folder is chosen from two candidate paths, passed in as arguments so that
 * the process environment plays no part. An absolute XDG_DATA_HOME wins, an absolute HOME comes
 * next, and with neither the result is an error.
 */
#include "platform/app_data_dir.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(AppDataDir, DataHomeThenHomeJoinedWithTheIdentifier) {
    struct Case {
        const char* xdg_data_home;
        const char* home;
        const char* folder;  // null: an error
    };
    // An empty or relative value is treated like an unset one: "relative" with /home/u gives
    // /home/u/.local/share plus the identifier.
    const Case cases[] = {
        {"/data", "/home/u", "/data/com.tiloma.desktop"},
        {nullptr, "/home/u", "/home/u/.local/share/com.tiloma.desktop"},
        {"relative", "/home/u", "/home/u/.local/share/com.tiloma.desktop"},
        {"", "/home/u", "/home/u/.local/share/com.tiloma.desktop"},
        {"/data", nullptr, "/data/com.tiloma.desktop"},
        {nullptr, nullptr, nullptr},
        {"relative", "also/relative", nullptr},
    };
    for (const Case& c : cases) {
        // Null pointers get a label here, because building a std::string from null is undefined.
        SCOPED_TRACE(std::string(c.xdg_data_home ? c.xdg_data_home : "<unset>") + " " + (c.home ? c.home : "<unset>"));
        const auto folder = platform::detail::app_data_dir(c.xdg_data_home, c.home);
        if (c.folder == nullptr) {
            ASSERT_FALSE(folder.ok());
            EXPECT_EQ(folder.error(), "No data folder: neither XDG_DATA_HOME nor HOME is an absolute path");
        } else {
            ASSERT_TRUE(folder.ok()) << folder.error();
            EXPECT_EQ(folder->string(), c.folder);
        }
    }
}

}  // namespace
