/*
 * Checks how page paths turn into files, content types and bodies, for a folder on disk and for
 * the built-in placeholder pages. The folder tests share a fixture that lays out a small site next
 * to a file outside it, so both lookups that must succeed and lookups that must find nothing run
 * against real files.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "bridge/page_source.h"
#include "support/gguf_writer.h"

namespace {

using std::filesystem::path;

class DirectoryPagesTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::filesystem::create_directories(dist_ / "assets");
        std::ofstream(dist_ / "index.html") << "<main>index</main>";
        std::ofstream(dist_ / "assets" / "main-1a2b.js") << "export {}";
        std::ofstream(dist_ / "assets" / "style.css") << "body{}";
        std::ofstream(root_ / "secret.txt") << "outside";
        // The link sits inside the served folder but its target does not, so a check on the
        // requested name alone would let it through. The directory folder.html below does the same
        // for a check on the extension alone.
        std::filesystem::create_symlink(root_ / "secret.txt", dist_ / "link.txt");
        std::filesystem::create_directories(dist_ / "folder.html");
    }

    path root_ = path(test_support::temp_dir());
    // Built from root_, so it must stay declared after it.
    path dist_ = root_ / "dist";
};

TEST_F(DirectoryPagesTest, ServesTheFilesOfItsFolder) {
    const bridge::DirectoryPageSource pages(dist_);
    struct Case {
        const char* path;
        const char* type;
        const char* body;
    };
    const Case cases[] = {
        {"", "text/html; charset=utf-8", "<main>index</main>"},
        {"index.html", "text/html; charset=utf-8", "<main>index</main>"},
        {"assets/main-1a2b.js", "text/javascript; charset=utf-8", "export {}"},
        {"assets/./style.css", "text/css; charset=utf-8", "body{}"},
    };
    for (const auto& c : cases) {
        auto file = pages.find(c.path);
        ASSERT_TRUE(file) << c.path;
        EXPECT_EQ(file->content_type, c.type) << c.path;
        EXPECT_EQ(file->body, c.body) << c.path;
    }
}

TEST_F(DirectoryPagesTest, FindsNothingOutsideItsFolder) {
    const bridge::DirectoryPageSource pages(dist_);
    // Absolute paths are tried because joining one with std::filesystem's operator/ discards the
    // folder on the left.
    const std::string paths[] = {
        "missing.html", "../secret.txt", "assets/../../secret.txt", "/etc/passwd", (root_ / "secret.txt").string(),
        "link.txt",     "folder.html",   "assets",
    };
    for (const auto& relative : paths) EXPECT_FALSE(pages.find(relative)) << relative;
}

TEST(PlaceholderPages, StandsInForTheFivePagesOnly) {
    const bridge::PlaceholderPageSource pages;
    for (const char* page : {"", "index.html", "float.html", "preview.html", "review.html", "pick.html"}) {
        auto file = pages.find(page);
        ASSERT_TRUE(file) << page;
        EXPECT_EQ(file->content_type, "text/html; charset=utf-8");
        EXPECT_NE(file->body.find("not built"), std::string::npos);
    }
    for (const char* other : {"assets/main.js", "nope.html", "index.htm"}) EXPECT_FALSE(pages.find(other)) << other;
}

TEST(ContentTypes, ByExtension) {
    struct Case {
        const char* path;
        const char* type;
    };
    // The last case has a dot only in its folder name, which must not count as an extension.
    const Case cases[] = {
        {"a.svg", "image/svg+xml"},       {"icons/a.png", "image/png"},
        {"a.woff2", "font/woff2"},        {"a.json", "application/json"},
        {"README", "application/octet-stream"}, {"dir.d/file", "application/octet-stream"},
    };
    for (const auto& c : cases) EXPECT_EQ(bridge::content_type_of(c.path), c.type) << c.path;
}

}  // namespace
