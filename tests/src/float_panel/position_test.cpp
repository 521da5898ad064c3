// The float panel's stored place: the file's exact bytes, what reads as a
// place and what does not, under a temporary HOME.
#include "float_panel/position.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "support/gguf_writer.h"
#include "support/scoped_env.h"
#include "utils/file.h"

namespace fs = std::filesystem;

namespace {

using float_panel::FloatPanelPosition;

// Points the configuration folder at a temporary HOME, so the tests do not touch the user's own
// stored place. file_ spells out the full path the module is expected to use.
class FloatPanelPositionFile : public ::testing::Test {
protected:
    // An ofstream does not create folders, so the parent path has to be made first.
    void write(const std::string& text) {
        fs::create_directories(file_.parent_path());
        std::ofstream(file_, std::ios::binary) << text;
    }

    // Members are initialized in this order, and both env_home_ and file_ read home_, so it has to
    // stay ahead of them.
    fs::path home_ = fs::path(test_support::temp_dir()) / "home";
    // A configuration folder set on the machine would take the place of HOME/.config, where file_
    // looks.
    test_support::ScopedEnv xdg_{"XDG_CONFIG_HOME", nullptr};
    test_support::ScopedEnv env_home_{"HOME", home_.c_str()};
    fs::path file_ = home_ / ".config" / "tiloma" / "User Data" / "float-panel-position.json";
};

TEST_F(FloatPanelPositionFile, StoresTheCompactRecordBesideConfigJson) {
    ASSERT_TRUE(float_panel::store_float_panel_position({960, 1720}));
    EXPECT_EQ(*utils::read_file(file_), R"({"x":960,"bottom":1720})");
    // Negative coordinates are valid places and survive the round trip; the second store replaces
    // the first.
    ASSERT_TRUE(float_panel::store_float_panel_position({-1920, -5}));
    EXPECT_EQ(*utils::read_file(file_), R"({"x":-1920,"bottom":-5})");
    EXPECT_EQ(float_panel::load_float_panel_position(), (FloatPanelPosition{-1920, -5}));
}

// An object may have its keys in any order and unknown ones besides; an array must hold exactly
// two numbers, x first. Anything else reads as no place rather than as an error: a missing or
// repeated key, a fraction, a quoted number, cut-off text, or 2147483648, one past the 32-bit
// limit.
TEST_F(FloatPanelPositionFile, ReadsOnlyTwoSigned32BitIntegers) {
    struct Case {
        const char* text;
        std::optional<FloatPanelPosition> place;
    };
    const Case cases[] = {
        {R"({"x":10,"bottom":20,"zzz":[1,{"a":null}]})", FloatPanelPosition{10, 20}},
        {R"({"bottom":20,"x":10})", FloatPanelPosition{10, 20}},
        {"[10,20]", FloatPanelPosition{10, 20}},
        {R"({"x":-2147483648,"bottom":2147483647})", FloatPanelPosition{-2147483648, 2147483647}},
        {R"({"x":10})", std::nullopt},
        {R"({"x":2147483648,"bottom":20})", std::nullopt},
        {R"({"x":1.5,"bottom":20})", std::nullopt},
        {R"({"x":"10","bottom":20})", std::nullopt},
        {R"({"x":10,"bottom":20,"x":11})", std::nullopt},
        {"[10]", std::nullopt},
        {"[10,20,30]", std::nullopt},
        {R"({"x":10,"bot)", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) {
        write(c.text);
        EXPECT_EQ(float_panel::load_float_panel_position(), c.place) << c.text;
    }
    // A file that is not there reads the same as one that cannot be parsed.
    fs::remove(file_);
    EXPECT_EQ(float_panel::load_float_panel_position(), std::nullopt);
}

TEST_F(FloatPanelPositionFile, AnUnusableUserDataFolderGivesNoPlaceAndAFailedSave) {
    // Writing the file also creates home_, which the blocker below needs as its parent folder.
    write("{}");
    const fs::path blocker = home_ / "not-a-folder";
    std::ofstream(blocker) << "x";
    // HOME now names a regular file, so no folder can be made beneath it. Loading treats this as
    // no stored place, while storing has to report it.
    test_support::ScopedEnv blocked_home{"HOME", blocker.c_str()};
    EXPECT_EQ(float_panel::load_float_panel_position(), std::nullopt);
    const auto saved = float_panel::store_float_panel_position({1, 2});
    ASSERT_FALSE(saved);
    EXPECT_FALSE(saved.error().empty());
}

}  // namespace
