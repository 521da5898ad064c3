/*
 * Tests the way of an update archive from the server to a replaced installation. The fixture
 * builds a small installed application, a temporary folder of its own, a signing key and a
 * callback that records restarts instead of performing them. A test puts an archive or a faulty
 * answer on the local server, calls the download and then looks at the installed files, the
 * leftovers in both folders, the progress events and the restart record. Refusals are held to one
 * rule: the old installation stays complete and no restart is asked for.
 */
#include "updater/download.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "support/forked.h"
#include "support/http_server.h"
#include "support/recording_sink.h"
#include "support/scoped_env.h"
#include "support/spdlog_capture.h"
#include "updater/install.h"
#include "src/updater/update_fixtures.h"

namespace fs = std::filesystem;

namespace {

using test_support::file_entry;
using test_support::HttpRequest;
using test_support::HttpResponse;
using test_support::HttpServer;

TEST(UpdateDownloadParts, ProgressAndFileName) {
    struct Progress {
        std::uint64_t downloaded, total;
        std::uint32_t percent;
    };
    // Percentages round down, so 999 of 1000 gives 99 and 100 is kept for a finished download. A
    // total of 0 stands for an unknown length and gives 0 instead of a division by zero.
    for (const Progress& c : {Progress{0, 0, 0}, Progress{5, 0, 0}, Progress{333, 1000, 33}, Progress{999, 1000, 99},
                              Progress{1000, 1000, 100}, Progress{1, 3, 33}}) {
        EXPECT_EQ(updater::progress_percent(c.downloaded, c.total), c.percent) << c.downloaded << "/" << c.total;
    }
    struct Name {
        const char* url;
        const char* file;
    };
    // The last part of the address names the file inside the download folder. An empty part, "."
    // and ".." would name a folder instead, so they turn into update.bin, while a query stays part
    // of the name.
    for (const Name& c : {Name{"https://dl.example/v/tiloma.tar.gz", "tiloma.tar.gz"},
                          Name{"https://dl.example/v/", "update.bin"},
                          Name{"https://dl.example/t.tgz?token=1", "t.tgz?token=1"},
                          Name{"https://dl.example/a/..", "update.bin"}, Name{"https://dl.example/.", "update.bin"}}) {
        EXPECT_EQ(updater::download_file_name(c.url), c.file) << c.url;
    }
}

// An installation at <root>/apps/tiloma (bin/tiloma and share/data), a
// private system temporary folder, and an update server.
class UpdateInstallTest : public ::testing::Test {
protected:
    // The archive has to unpack to a folder called tiloma, like install_ here, and the program
    // needs its execute bit. The key is handed over as a callback, so a test can swap it or act at
    // the moment it is read.
    UpdateInstallTest() {
        fs::create_directories(tmp_);
        fs::create_directories(install_ / "bin");
        fs::create_directories(install_ / "share");
        write(install_ / "bin" / "tiloma", "old program", 0755);
        write(install_ / "share" / "data", "old data", 0644);
        settings_.pubkey = [this] { return std::optional<std::string>(key_.pubkey_config()); };
        settings_.today = [] { return std::string("2026-03-02"); };
        settings_.executable = install_ / "bin" / "tiloma";
    }

    static void write(const fs::path& file, const std::string& text, int mode) {
        // The temporary stream is closed before the mode is set, and chmod ignores the umask, so
        // the file ends up with exactly the given mode.
        std::ofstream(file, std::ios::binary | std::ios::trunc) << text;
        ::chmod(file.c_str(), static_cast<mode_t>(mode));
    }

    static std::string new_archive(const std::string& program = "new program") {
        return test_support::make_tar_gz({file_entry("tiloma/bin/tiloma", program, 0755),
                                          file_entry("tiloma/share/data", "new data")});
    }

    // Serves body at /dl/<name>.
    void serve(std::string body, HttpResponse shape = {}) {
        shape.body = std::move(body);
        server_ = std::make_unique<HttpServer>([shape](const HttpRequest&) { return shape; });
    }

    // Needs serve() first, since server_ is null until then. The context is built anew for each
    // call, so a change a test makes to settings_ counts from its next download.
    utils::Result<void> download(const std::string& path, const std::string& signature) {
        updater::UpdateContext context{events_, restart_, settings_};
        return updater::download_and_install_update(server_->url(path), signature, context);
    }

    std::string read(const fs::path& file) { return test_support::read_whole(file); }

    std::vector<std::string> left_in(const fs::path& folder) {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
        // Directory order is unspecified, so the names are sorted before they are compared. Hidden
        // names are listed too, which is how a forgotten .tiloma.update or .tiloma.backup shows
        // up.
        std::sort(names.begin(), names.end());
        return names;
    }

    void expect_old_install() {
        EXPECT_EQ(read(install_ / "bin" / "tiloma"), "old program");
        EXPECT_EQ(read(install_ / "share" / "data"), "old data");
        EXPECT_EQ(left_in(apps_), std::vector<std::string>{"tiloma"});
        EXPECT_TRUE(restarts_.empty());
    }

    std::vector<std::string> progress() {
        std::vector<std::string> payloads;
        for (const auto& event : events_.named("download-progress")) payloads.push_back(event.payload);
        return payloads;
    }

    fs::path root_ = test_support::temp_dir();
    fs::path tmp_ = root_ / "tmp";
    test_support::ScopedEnv tmpdir_{"TMPDIR", tmp_.c_str()};
    fs::path apps_ = root_ / "apps";
    fs::path install_ = apps_ / "tiloma";
    test_support::MinisignKey key_;
    test_support::RecordingSink events_;
    // What the installation held when each restart was asked for.
    struct AtRestart {
        std::string program;
        std::vector<std::string> apps;
    };
    std::vector<AtRestart> restarts_;
    // Takes the snapshot inside the callback, because the state after the run could not show
    // whether the files were already in place when the restart was asked for.
    updater::RestartApplication restart_ = [this] {
        restarts_.push_back({read(install_ / "bin" / "tiloma"), left_in(apps_)});
    };
    updater::UpdaterSettings settings_;
    std::unique_ptr<HttpServer> server_;
};

TEST_F(UpdateInstallTest, ReplacesTheInstallationAndRestartsIt) {
    // A stale staging and backup folder of a failed earlier run.
    fs::create_directories(apps_ / ".tiloma.backup" / "old_app");
    // If the old staging folder were unpacked into without being emptied, junk would move into the
    // new installation along with the rest.
    fs::create_directories(apps_ / ".tiloma.update" / "tiloma" / "junk");
    const std::string archive = new_archive();
    serve(archive);
    const auto installed = download("/dl/tiloma-0.2.0.tar.gz", key_.sign(archive));
    ASSERT_TRUE(installed) << installed.error();

    EXPECT_EQ(read(install_ / "bin" / "tiloma"), "new program");
    EXPECT_EQ(read(install_ / "share" / "data"), "new data");
    EXPECT_FALSE(fs::exists(install_ / "junk"));
    EXPECT_EQ(left_in(apps_), std::vector<std::string>{"tiloma"});
    EXPECT_TRUE(left_in(tmp_).empty());  // the private download folder is gone
    // Nothing is started while this run holds the instance lock: one restart
    // is asked for, with the new installation complete, and the program file
    // is started again after the run has ended.
    ASSERT_EQ(restarts_.size(), 1u);
    EXPECT_EQ(restarts_[0].program, "new program");
    // The backup folder is already gone at this point, so the restarted program finds no trace of
    // the swap.
    EXPECT_EQ(restarts_[0].apps, std::vector<std::string>{"tiloma"});
    ASSERT_EQ(server_->requests().size(), 1u);
    EXPECT_EQ(*server_->requests()[0].header("User-Agent"), "tiloma-Updater");
}

TEST_F(UpdateInstallTest, WhatIsInstalledIsWhatWasVerified) {
    const std::string archive = new_archive();
    serve(archive);
    // The key is read at the check: the file is swapped for another archive
    // just before, after it was read back.
    settings_.pubkey = [this] {
        // The private download folder has a name the test does not know, so each folder under tmp_
        // gets the other archive. Its file name, t.tar.gz, is the last part of the address used
        // below. Reading the file again after the signature check would install "evil program".
        for (const auto& folder : fs::directory_iterator(tmp_)) {
            write(folder.path() / "t.tar.gz", new_archive("evil program"), 0644);
        }
        return std::optional<std::string>(key_.pubkey_config());
    };
    const auto installed = download("/dl/t.tar.gz", key_.sign(archive));
    ASSERT_TRUE(installed) << installed.error();
    EXPECT_EQ(read(install_ / "bin" / "tiloma"), "new program");
}

// Each archive carries a good signature, so the refusal comes from unpacking or from the checks on
// the unpacked folder. The program must lie at tiloma/bin/tiloma and be executable: with mode 0644
// it counts as no program.
TEST_F(UpdateInstallTest, RefusedArchivesLeaveTheInstallationAsItWas) {
    struct Case {
        const char* what;
        std::string archive;
        std::string error;
    };
    const std::string staged = (apps_ / ".tiloma.update").string();
    const Case cases[] = {
        {"parent step", test_support::make_tar_gz({file_entry("tiloma/bin/tiloma", "x", 0755), file_entry("../x", "evil")}),
         "Failed to extract archive: entry \"../x\" leaves the archive folder"},
        {"escaping link",
         test_support::make_tar_gz({file_entry("tiloma/bin/tiloma", "x", 0755), test_support::symlink_entry("tiloma/lib", "../../../x")}),
         "Failed to extract archive: link \"tiloma/lib\" points outside the archive folder"},
        {"other folder name", test_support::make_tar_gz({file_entry("other/bin/tiloma", "x", 0755)}),
         "Extracted app not found at \"" + staged + "/tiloma\""},
        {"no program", test_support::make_tar_gz({file_entry("tiloma/bin/tiloma", "x", 0644)}),
         "Extracted app has no program at \"" + staged + "/tiloma/bin/tiloma\""},
        {"too many entries",
         test_support::make_tar_gz({file_entry("tiloma/a", "1"), file_entry("tiloma/b", "2"), file_entry("tiloma/c", "3")}),
         "Failed to extract archive: Update archive holds more than 2 entries"},
    };
    // The other rows hold one or two entries and stay within this limit, so they reach their own
    // error; the last one goes over it with its third entry.
    settings_.extract_limits = {.max_total_bytes = 1000, .max_entries = 2};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        serve(c.archive);
        const auto installed = download("/dl/t.tar.gz", key_.sign(c.archive));
        ASSERT_FALSE(installed);
        EXPECT_EQ(installed.error(), c.error);
        expect_old_install();
        // From .tiloma.update/tiloma the link target ../../../x is root_/x. The link's own status
        // is asked for, because exists() on the path would follow a dangling link and miss it. An
        // escaped "../x" would land in apps_, where expect_old_install() would list it.
        EXPECT_FALSE(fs::exists(fs::symlink_status(root_ / "x")));
    }
}

TEST_F(UpdateInstallTest, ABadSignatureInstallsNothing) {
    const std::string archive = new_archive();
    serve(archive);
    const test_support::MinisignKey other("other");
    const auto installed = download("/dl/t.tar.gz", other.sign(archive));
    ASSERT_FALSE(installed);
    EXPECT_EQ(installed.error(), "signature verification failed: the signature was made with another key");
    expect_old_install();
    EXPECT_TRUE(left_in(tmp_).empty());
}

TEST_F(UpdateInstallTest, WhereTheInstallationCannotBeReplaced) {
    const std::string archive = new_archive();
    {
        // An empty function stands for a program that has no way to restart. It is refused before
        // any file is changed.
        const updater::RestartApplication none;
        updater::InstallContext context{none, settings_};
        const auto installed = updater::install_update_v2("t.tar.gz", archive, context);
        ASSERT_FALSE(installed);
        EXPECT_EQ(installed.error(), "Failed to install update: the application cannot be restarted");
        expect_old_install();
    }
    {
        settings_.executable = root_ / "loose" / "tiloma";
        serve(archive);
        const auto installed = download("/dl/t.tar.gz", key_.sign(archive));
        ASSERT_FALSE(installed);
        EXPECT_EQ(installed.error(), "Failed to find install folder in path: " + (root_ / "loose" / "tiloma").string());
    }
    settings_.executable = install_ / "bin" / "tiloma";
    // Another user's installation.
    const auto outcome = test_support::run_in_child([&] {
        if (::geteuid() == 0) {
            if (::setgid(65534) != 0 || ::setuid(65534) != 0) _exit(3);
        } else {
            ::chmod(apps_.c_str(), 0555);
        }
        updater::InstallContext context{restart_, settings_};
        const auto installed = updater::install_update_v2("t.tar.gz", archive, context);
        const std::string expected = "No permission to replace " + install_.string() + ": reinstall it as its owner";
        _exit(!installed && installed.error() == expected ? 0 : 4);
    });
    ::chmod(apps_.c_str(), 0755);
    EXPECT_EQ(outcome.exit_code, 0) << outcome.stderr_text;
    expect_old_install();
}

// The program has to lie in a bin folder, and the folder above it must not be the root:
// /bin/tiloma would otherwise make "/" the folder to replace. The dpkg line needs a system whose
// own dpkg program came from a package.
TEST(UpdateInstallParts, TheInstallationFolderAndItsOwner) {
    EXPECT_EQ(updater::install_folder_of("/opt/tiloma/bin/tiloma"), fs::path("/opt/tiloma"));
    EXPECT_EQ(updater::install_folder_of("/opt/tiloma/tiloma"), std::nullopt);
    EXPECT_EQ(updater::install_folder_of("/bin/tiloma"), std::nullopt);
    EXPECT_TRUE(updater::owned_by_package_manager("/usr/bin/dpkg"));
    EXPECT_FALSE(updater::owned_by_package_manager(test_support::temp_dir()));
}

// The signature belongs to other text, so the download runs to its end and then fails without
// installing. How the 250-byte pieces arrive is not fixed, so the first and last events are
// compared whole and the others only for their zero total and percentage.
TEST_F(UpdateInstallTest, ProgressWithoutADeclaredLength) {
    serve(std::string(1000, 'x'), {.content_length = false, .piece = 250});
    EXPECT_FALSE(download("/dl/t.tar.gz", key_.sign("other")));
    const auto events = progress();
    ASSERT_GE(events.size(), 2u);
    EXPECT_EQ(events.front(), R"({"downloaded":0,"totalSize":0,"progress":0})");
    EXPECT_EQ(events.back(), R"({"downloaded":1000,"totalSize":0,"progress":0})");
    for (const auto& event : events) EXPECT_NE(event.find(R"("totalSize":0,"progress":0)"), std::string::npos) << event;
}

TEST_F(UpdateInstallTest, ProgressOfADeclaredLength) {
    // The pause after each piece lets the client report the first 333 bytes by themselves: 333 *
    // 100 / 1000 is 33 after rounding down. Without it, several pieces could arrive as one.
    serve(std::string(1000, 'x'),
          {.piece = 333, .after_piece = [](std::size_t) { std::this_thread::sleep_for(std::chrono::milliseconds(30)); }});
    EXPECT_FALSE(download("/dl/t.tar.gz", key_.sign("other")));
    const auto events = progress();
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.front(), R"({"downloaded":0,"totalSize":1000,"progress":0})");
    EXPECT_NE(std::find(events.begin(), events.end(), R"({"downloaded":333,"totalSize":1000,"progress":33})"), events.end());
    EXPECT_EQ(events.back(), R"({"downloaded":1000,"totalSize":1000,"progress":100})");
}

// The cancel flag is shared by the whole process, so a new download has to clear what an earlier
// one left behind. The server cancels after the first 1000 of 4000 bytes and then waits, so that
// the client sees the flag before the rest arrives. The signature is never looked at.
TEST_F(UpdateInstallTest, ACancelEndsTheDownloadAndDeletesTheFile) {
    updater::DOWNLOAD_CANCELLED.store(true);  // an earlier cancel does not count
    serve(std::string(4000, 'x'), {.piece = 1000, .after_piece = [](std::size_t sent) {
                                       if (sent == 1000) updater::cancel_download();
                                       std::this_thread::sleep_for(std::chrono::milliseconds(30));
                                   }});
    const auto downloaded = download("/dl/t.tar.gz", "unused");
    ASSERT_FALSE(downloaded);
    EXPECT_EQ(downloaded.error(), "Download cancelled");
    EXPECT_TRUE(left_in(tmp_).empty());
    EXPECT_NE(progress().size(), 0u);
    expect_old_install();
}

TEST_F(UpdateInstallTest, DownloadFailures) {
    test_support::CapturedLogger log("updater");
    // The path ends in a slash, so the log must show the fallback name update.bin, and the error
    // must show the standard phrase instead of the server's own.
    serve("gone", {.status = 404, .reason = "Gone Away"});
    auto downloaded = download("/dl/", "unused");
    ASSERT_FALSE(downloaded);
    EXPECT_EQ(downloaded.error(), "HTTP error: 404 Not Found");
    bool named = false;
    for (const auto& [level, line] : log.lines()) {
        named = named || (line.starts_with("[UpdaterV2] Download destination: ") && line.ends_with("/update.bin"));
    }
    EXPECT_TRUE(named);

    serve(std::string(100, 'x'), {.send_limit = 10});
    downloaded = download("/dl/t.tar.gz", "unused");
    ASSERT_FALSE(downloaded);
    EXPECT_TRUE(downloaded.error().starts_with("Failed to read chunk: ")) << downloaded.error();
    EXPECT_TRUE(left_in(tmp_).empty());

    // The archive is held in memory whole: a larger one is refused, declared or not.
    settings_.max_download_bytes = 99;
    // A declared length of 100 is over the limit before any of the body is needed; without one,
    // the count passes 99 with the second piece of 50.
    for (const bool declared : {true, false}) {
        SCOPED_TRACE(declared ? "declared" : "undeclared");
        serve(std::string(100, 'x'), {.content_length = declared, .piece = 50});
        downloaded = download("/dl/t.tar.gz", "unused");
        ASSERT_FALSE(downloaded);
        EXPECT_EQ(downloaded.error(), "Update archive is larger than 99 bytes");
        EXPECT_TRUE(left_in(tmp_).empty());
    }
    settings_.max_download_bytes = 100;
    serve(std::string(100, 'x'), {.content_length = false, .piece = 50});
    // Exactly 100 bytes are accepted. The error now comes from the next stage: "unused" has six
    // characters, which is not whole base64.
    EXPECT_EQ(download("/dl/t.tar.gz", "unused").error(), "bad signature: invalid base64");
    settings_.max_download_bytes = updater::UpdaterSettings{}.max_download_bytes;

    // An empty callback counts as a missing key, and even a good signature then installs nothing.
    settings_.pubkey = nullptr;
    const std::string archive = new_archive();
    serve(archive);
    downloaded = download("/dl/t.tar.gz", key_.sign(archive));
    ASSERT_FALSE(downloaded);
    EXPECT_EQ(downloaded.error(), "updater pubkey missing from config");
    expect_old_install();
}

}  // namespace
