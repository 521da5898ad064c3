/*
 * Tests the signature check that stands between a downloaded archive and its installation.
 * Throwaway keys sign one shared archive, and each table changes a single input, so the exact
 * error text shows which step refused it. The check itself touches no server or file here: it
 * takes the key, the archive bytes and the signature as values.
 */
#include "updater/signature.h"

#include <gtest/gtest.h>

#include <string>

#include "updater/build_settings.h"
#include "src/updater/update_fixtures.h"

namespace {

using test_support::base64;
using test_support::MinisignKey;

const std::string kArchive = test_support::make_tar_gz({test_support::file_entry("tiloma/bin/tiloma", "new")});

TEST(UpdateSignature, AcceptsBothFormsMadeWithTheKey) {
    const MinisignKey key;
    for (const bool legacy : {false, true}) {
        SCOPED_TRACE(legacy ? "legacy" : "pre-hashed");
        // The legacy form signs the archive bytes themselves, the other a hash of them. The
        // updater has to tell them apart from the signature alone, as the call does not say which
        // it is.
        const auto verified = updater::verify_update_signature(key.pubkey_config(), kArchive, key.sign(kArchive, legacy));
        EXPECT_TRUE(verified) << verified.error();
    }
    // Surrounding white space on either text is trimmed.
    const auto padded = updater::verify_update_signature(" " + key.pubkey_config() + "\n", kArchive,
                                                         "\n" + key.sign(kArchive) + "  ");
    EXPECT_TRUE(padded) << padded.error();
}

TEST(UpdateSignature, RefusesWhatTheKeyDidNotSign) {
    const MinisignKey key;
    const MinisignKey other("other");
    const std::string file = key.sign_file(kArchive, false, "timestamp:1 file:update.tar.gz");
    std::string comment_changed = file;
    // The new text has the same 11 characters' length and the rest is untouched, so the archive's
    // own signature still holds and the second signature, over the comment, has to catch the
    // change.
    comment_changed.replace(comment_changed.find("timestamp:1"), 11, "timestamp:2");

    struct Case {
        const char* what;
        std::string archive;
        std::string signature;
        std::string error;
    };
    // The searches begin with a line break because "untrusted comment" in the first line also
    // contains "trusted comment". Cutting just after that break leaves two lines; replacing the
    // seven letters of "trusted" keeps four lines but spoils the third.
    const Case cases[] = {
        {"another key", kArchive, other.sign(kArchive),
         "signature verification failed: the signature was made with another key"},
        {"tampered archive", kArchive + "x", key.sign(kArchive),
         "signature verification failed: the signature does not match the archive"},
        {"tampered legacy archive", "y" + kArchive, key.sign(kArchive, true),
         "signature verification failed: the signature does not match the archive"},
        {"tampered trusted comment", kArchive, base64(comment_changed),
         "signature verification failed: the trusted comment's signature does not match"},
        {"bad base64", kArchive, "not base64!", "bad signature: invalid base64"},
        {"not UTF-8", kArchive, base64("\xff\xfe"), "bad signature: decoded text is not valid UTF-8"},
        {"two lines only", kArchive, base64(file.substr(0, file.find("\ntrusted comment") + 1)),
         "bad signature: a signature needs four lines"},
        {"no trusted comment", kArchive,
         base64(std::string(file).replace(file.find("\ntrusted comment") + 1, 7, "comment")),
         "bad signature: the third line is not a trusted comment"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const auto verified = updater::verify_update_signature(key.pubkey_config(), c.archive, c.signature);
        ASSERT_FALSE(verified);
        EXPECT_EQ(verified.error(), c.error);
    }
}

TEST(UpdateSignature, RefusesAMissingOrBrokenKey) {
    const MinisignKey key;
    // The signature is good, so each refusal below is down to the key. In the last row, "RWQ=" is
    // valid base64 but yields just two bytes.
    const std::string signature = key.sign(kArchive);
    struct Case {
        std::optional<std::string> pubkey;
        std::string error;
    };
    const Case cases[] = {
        {std::nullopt, "updater pubkey missing from config"},
        {"%%%", "bad pubkey: invalid base64"},
        {base64("untrusted comment: only one line"), "bad pubkey: a public key needs a comment line and a key line"},
        {base64("c\nRWQ=\n"), "bad pubkey: key line holds 2 bytes, not 42"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.error);
        const auto verified = updater::verify_update_signature(c.pubkey, kArchive, signature);
        ASSERT_FALSE(verified);
        EXPECT_EQ(verified.error(), c.error);
    }
}

// Getting as far as the key comparison shows that the built-in key can be read: a malformed one
// would end in a "bad pubkey" error.
TEST(UpdateSignature, TheBuiltInKeyIsAKeyThatSignedNothingHere) {
    const MinisignKey key;
    const auto verified = updater::verify_update_signature(updater::configured_pubkey(), kArchive, key.sign(kArchive));
    ASSERT_FALSE(verified);
    EXPECT_EQ(verified.error(), "signature verification failed: the signature was made with another key");
}

}  // namespace
