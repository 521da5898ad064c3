#include "updater/archive.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "src/updater/update_fixtures.h"

namespace fs = std::filesystem;

namespace {

using test_support::file_entry;
using test_support::folder_entry;
using test_support::hardlink_entry;
using test_support::symlink_entry;
using test_support::TarEntry;

struct Unpacked {
    fs::path root;
    fs::path into;
    utils::Result<void> result;
};

Unpacked unpack(const std::vector<TarEntry>& entries, const utils::downloader::ExtractLimits& limits = {}) {
    static int count = 0;
    const fs::path root = test_support::temp_path("case" + std::to_string(++count));
    const fs::path into = root / "staging";
    fs::create_directories(into);
    auto result = updater::unpack_update_archive(test_support::make_tar_gz(entries), into, limits);
    return {root, into, std::move(result)};
}

TEST(UpdateArchive, UnpacksFilesFoldersAndLinksWithTheirModes) {
    const auto out = unpack({
        folder_entry("tiloma/"),
        file_entry("tiloma/bin/tiloma", "#!/bin/sh\n", 0755),
        file_entry("./tiloma/share/data.txt", "data", 0600),
        symlink_entry("tiloma/lib/current", "../share"),
        hardlink_entry("tiloma/share/again.txt", "tiloma/share/data.txt"),
        file_entry("tiloma/bin/setuid", "x", 04755),
    });
    ASSERT_TRUE(out.result) << out.result.error();
    const fs::path app = out.into / "tiloma";
    EXPECT_EQ(test_support::read_whole(app / "bin/tiloma"), "#!/bin/sh\n");
    EXPECT_EQ(fs::status(app / "bin/tiloma").permissions() & fs::perms::all, fs::perms(0755));
    EXPECT_EQ(fs::status(app / "share/data.txt").permissions() & fs::perms::all, fs::perms(0600));
    EXPECT_EQ(fs::read_symlink(app / "lib/current"), "../share");
    EXPECT_EQ(test_support::read_whole(app / "lib/current/data.txt"), "data");
    EXPECT_EQ(test_support::read_whole(app / "share/again.txt"), "data");
    struct stat info {};
    ASSERT_EQ(::stat((app / "bin/setuid").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0755u);  // set-id bits dropped
}

TEST(UpdateArchive, RefusesEntriesThatReachOutsideTheFolder) {
    struct Case {
        const char* what;
        std::vector<TarEntry> entries;
        std::string error;
    };
    const Case cases[] = {
        {"parent step", {file_entry("../x", "evil")}, "entry \"../x\" leaves the archive folder"},
        {"parent step inside", {file_entry("tiloma/../../x", "evil")}, "entry \"tiloma/../../x\" leaves the archive folder"},
        {"absolute name", {file_entry("/x", "evil")}, "entry \"/x\" leaves the archive folder"},
        {"absolute link", {symlink_entry("tiloma/etc", "/etc")}, "link \"tiloma/etc\" points outside the archive folder"},
        {"climbing link", {symlink_entry("tiloma/up", "../../x")}, "link \"tiloma/up\" points outside the archive folder"},
        {"link through a link",
         {symlink_entry("here", "."), symlink_entry("out", "here/..")},
         "link \"out\" points outside the archive folder"},
        {"dangling link through a link",
         {symlink_entry("here", "."), symlink_entry("out", "here/../x")},
         "link \"out\" points outside the archive folder"},
        {"write through a link",
         {folder_entry("real/"), symlink_entry("alias", "real"), file_entry("alias/f", "x")},
         "entry \"alias/f\" passes through a link or a file"},
        {"hard link out", {hardlink_entry("h", "../x")}, "link \"h\" points outside the archive folder"},
        {"hard link to a climbing link",
         {symlink_entry("a/b/l", "../../x"), hardlink_entry("m", "a/b/l")},
         "link \"m\" points outside the archive folder"},
        {"fifo", {TarEntry{"pipe", TarEntry::Kind::fifo, {}, 0644}}, "entry \"pipe\" is neither a file, a folder nor a link"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const auto out = unpack(c.entries);
        ASSERT_FALSE(out.result);
        EXPECT_EQ(out.result.error(), c.error);
        EXPECT_FALSE(fs::exists(fs::symlink_status(out.root / "x")));
        EXPECT_FALSE(fs::exists(fs::symlink_status(out.into / "real" / "f")));
    }
}

TEST(UpdateArchive, KeepsToTheExtractionLimits) {
    const auto many = unpack({file_entry("a", "1"), file_entry("b", "2"), file_entry("c", "3")},
                             {.max_total_bytes = 100, .max_entries = 2});
    ASSERT_FALSE(many.result);
    EXPECT_EQ(many.result.error(), "Update archive holds more than 2 entries");

    const auto large = unpack({file_entry("a", "12345"), file_entry("b", "123456")},
                              {.max_total_bytes = 10, .max_entries = 10});
    ASSERT_FALSE(large.result);
    EXPECT_EQ(large.result.error(), "Update archive unpacks to more than 10 bytes");

    const auto exact = unpack({file_entry("a", "12345"), file_entry("b", "12345")},
                              {.max_total_bytes = 10, .max_entries = 2});
    EXPECT_TRUE(exact.result) << exact.result.error();
}

TEST(UpdateArchive, RefusesBytesThatAreNoArchive) {
    const fs::path into = test_support::temp_path("broken");
    fs::create_directories(into);
    const auto result = updater::unpack_update_archive("this is not a tar file at all", into, {});
    EXPECT_FALSE(result);
}

}  // namespace
