// The trust test, the reset commands that have nothing to reset on Linux,
// and the executable's signature kept in app_signature.txt.
#include "permissions/permissions.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "support/fake_desktop_input.h"
#include "support/gguf_writer.h"
#include "support/scoped_env.h"
#include "support/spdlog_capture.h"
#include "utils/file.h"

namespace {

namespace fs = std::filesystem;
using test_support::ScopedEnv;

// Replaces the whole file and closes it before returning, so the code under test reads complete
// contents.
void write(const fs::path& path, const std::string& bytes) { std::ofstream(path, std::ios::binary) << bytes; }

// Points the configuration folder into a temporary one, so the stored signature starts out absent
// in each test.
class SignatureTest : public ::testing::Test {
protected:
    // The two files differ in their last byte only, which is enough to give them different hashes.
    // The members are ready by now, since they are initialised before the constructor body runs.
    SignatureTest() {
        write(executable_, "abc");
        write(other_, "abd");
    }

    // Must stay the first member: the ones below build their paths from it, and members are
    // initialised in order of declaration.
    fs::path root_ = test_support::temp_dir();
    ScopedEnv config_{"XDG_CONFIG_HOME", (root_ / "config").c_str()};
    fs::path file_ = root_ / "config" / "tiloma" / "app_signature.txt";
    fs::path executable_ = root_ / "tiloma";
    fs::path other_ = root_ / "tiloma-new";
    test_support::FakeDesktopInput desktop_;
};

// The stored form is the prefix followed by the hash in lower-case hex, here of the three bytes
// "abc".
constexpr const char* kAbcSignature = "SHA256=ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";

TEST_F(SignatureTest, IsTheHashOfTheExecutable) {
    auto signature = permissions::executable_signature(executable_);
    ASSERT_TRUE(signature) << signature.error();
    EXPECT_EQ(*signature, kAbcSignature);
    EXPECT_FALSE(permissions::executable_signature(root_ / "missing"));
}

TEST_F(SignatureTest, FirstRunAndEveryChangeCountAsChanged) {
    // With nothing stored the answer is "changed", and the same call stores the signature, which
    // is why asking again gives false. The other executable then replaces the stored line in the
    // same way.
    EXPECT_TRUE(permissions::check_signature_changed(&desktop_, executable_));
    EXPECT_EQ(*utils::read_file(file_), kAbcSignature);  // one line, no line end
    EXPECT_FALSE(permissions::check_signature_changed(&desktop_, executable_));
    EXPECT_TRUE(permissions::check_signature_changed(&desktop_, other_));
    EXPECT_FALSE(permissions::check_signature_changed(&desktop_, other_));
}

TEST_F(SignatureTest, TrailingLineFeedCountsAsChanged) {
    fs::create_directories(file_.parent_path());
    // The stored text is compared exactly, without trimming. The mismatch also rewrites the file,
    // which removes the line feed.
    write(file_, std::string(kAbcSignature) + "\n");
    EXPECT_TRUE(permissions::check_signature_changed(&desktop_, executable_));
    EXPECT_EQ(*utils::read_file(file_), kAbcSignature);
}

TEST_F(SignatureTest, UnreadableExecutableChangesNothing) {
    // Without a hash there is nothing to compare, so the answer is "unchanged" and no signature is
    // stored that a later run could be measured against.
    EXPECT_FALSE(permissions::check_signature_changed(&desktop_, root_ / "missing"));
    EXPECT_FALSE(fs::exists(file_));
}

TEST_F(SignatureTest, UnchangedAndUntrustedClearsAgain) {
    // Stores the signature, so that the second call takes the path for an unchanged executable.
    ASSERT_TRUE(permissions::check_signature_changed(&desktop_, executable_));
    desktop_.trusted = false;
    test_support::CapturedLogger captured("permissions");
    // The result speaks of the signature alone: it stays false although the missing trust triggers
    // the clearing that is logged.
    EXPECT_FALSE(permissions::check_signature_changed(&desktop_, executable_));
    EXPECT_TRUE(captured.has(spdlog::level::info, "[Signature] Cleared old permissions for: tiloma"));
}

TEST(Permissions, TrustIsAnXDisplayWithKeySynthesis) {
    test_support::FakeDesktopInput trusted;
    test_support::FakeDesktopInput untrusted;
    untrusted.trusted = false;
    struct Case {
        platform::DesktopInput* desktop;
        bool expected;
    };
    // A null desktop is allowed and counts as untrusted for both the check and the request.
    for (const Case& c : {Case{&trusted, true}, Case{&untrusted, false}, Case{nullptr, false}}) {
        EXPECT_EQ(permissions::check_accessibility_permission(c.desktop), c.expected);
        EXPECT_EQ(permissions::request_accessibility(c.desktop), c.expected);
    }
}

// The trust check follows the session's route (a portal still asking
// counts), not whether a key could go out this moment; the request asks a
// refusing route again.
TEST(Permissions, TrustIsTheSessionsRouteAndTheRequestAsksAgain) {
    test_support::FakeDesktopInput asking;
    asking.trusted = false;
    // The two flags disagree on purpose: keys cannot go out now, yet the session's route decides
    // the answer.
    asking.session_trusted = true;
    EXPECT_TRUE(permissions::check_accessibility_permission(&asking));
    test_support::FakeDesktopInput x11_only;
    x11_only.session_trusted = false;
    EXPECT_FALSE(permissions::check_accessibility_permission(&x11_only));
    EXPECT_FALSE(permissions::request_accessibility(&x11_only));
    // One check and one request were made on this desktop, so a count of 1 shows that the check by
    // itself does not ask. The other desktop was merely checked and stays at 0.
    EXPECT_EQ(x11_only.requests, 1);
    EXPECT_EQ(asking.requests, 0);
}

TEST(Permissions, ResetsOnlyLogThatThereIsNothingToReset) {
    test_support::FakeDesktopInput untrusted;
    untrusted.trusted = false;
    test_support::CapturedLogger captured("permissions");
    // The failed check itself runs the Accessibility reset, whose message is expected next.
    EXPECT_FALSE(permissions::check_accessibility_permission(&untrusted));
    EXPECT_TRUE(captured.has(spdlog::level::info,
                             "[Permissions] Nothing to reset for Accessibility tiloma: Linux keeps no privacy grants"));
    // Stops at the missing trust with a warning, before any reset of its own.
    permissions::reset_input_monitoring_permission(&untrusted);
    EXPECT_TRUE(captured.has(spdlog::level::warn, "[Permissions] Accessibility not granted, cannot reset input monitoring"));
    EXPECT_TRUE(untrusted.steps().empty());  // the clipboard and keys are never touched
}

}  // namespace
