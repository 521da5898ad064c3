#include "cloud/session.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "support/cloud_home.h"

namespace {

namespace tc = commands::tiloma_cloud;

class CloudSession : public ::testing::Test {
protected:
    CloudSession() {
        tc::detail::reset();
        home.init();
    }
    ~CloudSession() override { tc::detail::reset(); }

    test_support::CloudHome home;
};

TEST_F(CloudSession, FileContentsThatLoad) {
    struct Case {
        const char* file;  // null: no file
        std::optional<tc::Session> session;
    };
    const Case cases[] = {
        {R"({"token":"t","email":"a@b.c","userId":"u"})", tc::Session{"t", "a@b.c", "u"}},
        {R"({"token":"t"})", tc::Session{"t", "", ""}},
        {R"( {"userId":"u","other":[1],"token":"t"} )", tc::Session{"t", "", "u"}},
        {R"({"token":""})", std::nullopt},
        {R"({"token":"t","email":null})", std::nullopt},
        {R"({"token":"t","userId":7})", std::nullopt},
        {R"({"token":"t","token":"u"})", std::nullopt},
        {R"({"token":"t"} x)", std::nullopt},
        {R"({"email":"a@b.c"})", std::nullopt},
        {"{\"token\":\"t\xFF\"}", std::nullopt},
        {"", std::nullopt},
        {nullptr, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file ? c.file : "(no file)");
        tc::detail::reset();
        std::filesystem::remove(home.file(tc::kSessionFile));
        if (c.file) home.put(tc::kSessionFile, c.file);
        EXPECT_EQ(tc::load_session(), c.session);
        // An unreadable file is left as it is.
        EXPECT_EQ(std::filesystem::exists(home.file(tc::kSessionFile)), c.file != nullptr);
    }
}

TEST_F(CloudSession, TheFileIsReadOncePerProcess) {
    EXPECT_EQ(tc::load_session(), std::nullopt);
    home.put(tc::kSessionFile, R"({"token":"t"})");
    EXPECT_EQ(tc::load_session(), std::nullopt);
}

TEST_F(CloudSession, StoreWritesThreeKeysInOrderForTheOwnerOnly) {
    home.put(tc::kSessionFile, "old");
    ::chmod(home.file(tc::kSessionFile).c_str(), 0644);
    ASSERT_TRUE(tc::store_session(tc::Session{"t", "", "u"}).ok());
    EXPECT_EQ(home.read(tc::kSessionFile), R"({"token":"t","email":"","userId":"u"})");
    struct stat info{};
    ASSERT_EQ(::stat(home.file(tc::kSessionFile).c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    EXPECT_EQ(tc::load_session(), (tc::Session{"t", "", "u"}));
}

TEST_F(CloudSession, StoringNoneDeletesTheFileAlsoWhenItIsMissing) {
    ASSERT_TRUE(tc::store_session(tc::Session{"t"}).ok());
    ASSERT_TRUE(tc::store_session(std::nullopt).ok());
    EXPECT_FALSE(std::filesystem::exists(home.file(tc::kSessionFile)));
    EXPECT_EQ(tc::load_session(), std::nullopt);
    EXPECT_TRUE(tc::store_session(std::nullopt).ok());
}

TEST_F(CloudSession, AFailedStoreKeepsTheCache) {
    ASSERT_TRUE(tc::store_session(tc::Session{"t"}).ok());
    std::filesystem::remove(home.file(tc::kSessionFile));
    std::filesystem::create_directory(home.file(tc::kSessionFile));
    EXPECT_FALSE(tc::store_session(tc::Session{"u"}).ok());
    EXPECT_EQ(tc::load_session(), tc::Session{"t"});
}

TEST_F(CloudSession, WithoutADataFolderNothingIsStored) {
    commands::tiloma_settings::detail::reset();
    const auto stored = tc::store_session(tc::Session{"t"});
    ASSERT_FALSE(stored.ok());
    EXPECT_EQ(stored.error(), "app data dir not initialised");
    EXPECT_EQ(tc::load_session(), std::nullopt);
}

TEST_F(CloudSession, ARejectedTokenSignsOutOnlyTheSessionThatHoldsIt) {
    ASSERT_TRUE(tc::store_session(tc::Session{"new"}).ok());
    EXPECT_FALSE(tc::drop_session_holding("old"));
    EXPECT_EQ(tc::load_session(), tc::Session{"new"});
    EXPECT_TRUE(std::filesystem::exists(home.file(tc::kSessionFile)));

    EXPECT_TRUE(tc::drop_session_holding("new"));
    EXPECT_EQ(tc::load_session(), std::nullopt);
    EXPECT_FALSE(std::filesystem::exists(home.file(tc::kSessionFile)));
    // Nothing left: a second rejection still counts as signed out.
    EXPECT_TRUE(tc::drop_session_holding("new"));
}

}  // namespace
