/*
 * Checks that register_url_handler writes a desktop entry and then calls xdg-mime through the
 * runner passed in, here a lambda so that no process starts, and that applications_dir derives the
 * folder from the environment.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "bridge/url_handler.h"
#include "support/gguf_writer.h"
#include "support/scoped_env.h"
#include "utils/file.h"

namespace {

using std::filesystem::path;

// One call of the runner, kept so that the program and its arguments can be compared afterwards.
struct Call {
    std::string program;
    std::vector<std::string> arguments;
};

TEST(UrlHandler, WritesTheEntryAndMakesItTheSchemeDefault) {
    const path dir = path(test_support::temp_dir()) / "share" / "applications";
    std::vector<Call> calls;
    auto registered = bridge::register_url_handler(
        dir, "/opt/my apps/100%/tiloma", [&](const std::string& program, const std::vector<std::string>& arguments) {
            calls.push_back({program, arguments});
            return utils::Result<int>(0);
        });
    ASSERT_TRUE(registered) << registered.error();
    EXPECT_EQ(*registered, dir / "tiloma-url-handler.desktop");
    auto text = utils::read_file(*registered);
    ASSERT_TRUE(text) << text.error();
    // The path is quoted because it contains a space, and its "%" is doubled because a single one
    // starts a field code in an Exec line: "100%/" becomes "100%%/". The final %u stays single, as
    // it is the field code for the URL.
    EXPECT_EQ(*text,
              "[Desktop Entry]\nType=Application\nName=Tiloma\nNoDisplay=true\n"
              "Exec=\"/opt/my apps/100%%/tiloma\" %u\nMimeType=x-scheme-handler/tiloma;\n");
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].program, "xdg-mime");
    EXPECT_EQ(calls[0].arguments,
              (std::vector<std::string>{"default", "tiloma-url-handler.desktop", "x-scheme-handler/tiloma"}));
}

TEST(UrlHandler, ReportsAFailedRegistration) {
    const path dir = path(test_support::temp_dir()) / "applications";
    auto failed = bridge::register_url_handler(dir, "/usr/bin/tiloma", [](const std::string&, const std::vector<std::string>&) {
        // Here the program ran and returned a non-zero status; below it could not be started,
        // which arrives as an error and gets a different text.
        return utils::Result<int>(3);
    });
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), "xdg-mime exited with status 3");

    auto unstartable = bridge::register_url_handler(dir, "/usr/bin/tiloma", [](const std::string&, const std::vector<std::string>&) {
        return utils::Result<int>(utils::fail("No such file or directory"));
    });
    ASSERT_FALSE(unstartable);
    EXPECT_EQ(unstartable.error(), "Failed to run xdg-mime: No such file or directory");
}

TEST(UrlHandler, FolderFollowsTheDataHome) {
    {
        test_support::ScopedEnv data("XDG_DATA_HOME", "/data/home");
        test_support::ScopedEnv home("HOME", "/home/u");
        EXPECT_EQ(*bridge::applications_dir(), path("/data/home/applications"));
    }
    {
        // A relative XDG_DATA_HOME is passed over as if unset, so the folder comes from HOME.
        test_support::ScopedEnv data("XDG_DATA_HOME", "relative");
        test_support::ScopedEnv home("HOME", "/home/u");
        EXPECT_EQ(*bridge::applications_dir(), path("/home/u/.local/share/applications"));
    }
    {
        // With neither variable there is no base folder, and the result is an error.
        test_support::ScopedEnv data("XDG_DATA_HOME", nullptr);
        test_support::ScopedEnv home("HOME", nullptr);
        EXPECT_FALSE(bridge::applications_dir());
    }
}

}  // namespace
