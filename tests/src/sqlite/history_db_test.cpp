#include "sqlite/history_db.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "support/file_modes.h"
#include "support/gguf_writer.h"
#include "support/scoped_env.h"

namespace {

namespace fs = std::filesystem;
using test_support::permission_bits;

class HistoryDbModesTest : public ::testing::Test {
protected:
    fs::path config_ = fs::path(test_support::temp_dir()) / "config";
    test_support::ScopedEnv xdg_{"XDG_CONFIG_HOME", config_.c_str()};
    test_support::ScopedUmask umask_{022};
    fs::path user_data_ = config_ / "tiloma" / "User Data";
    fs::path database_ = user_data_ / "history.db";
};

TEST_F(HistoryDbModesTest, ANewDatabaseItsJournalAndItsFolderAreOwnerOnly) {
    auto connection = sqlite::open_history_db();
    ASSERT_TRUE(connection) << connection.error();
    EXPECT_EQ(permission_bits(user_data_), 0700);
    EXPECT_EQ(permission_bits(database_), 0600);
    ASSERT_TRUE(connection->execute_batch("CREATE TABLE t(x); BEGIN; INSERT INTO t VALUES ('private text')"));
    EXPECT_EQ(permission_bits(database_.string() + "-journal"), 0600);  // while the write is open
    ASSERT_TRUE(connection->execute_batch("COMMIT"));
}

TEST_F(HistoryDbModesTest, AnExistingInstallIsTightenedWhenOpened) {
    fs::create_directories(user_data_);
    fs::permissions(user_data_, fs::perms(0755));
    for (const char* suffix : {"", "-journal", "-wal"}) {
        const fs::path file = database_.string() + suffix;
        std::ofstream{file};
        fs::permissions(file, fs::perms(0644));
    }
    auto connection = sqlite::open_history_db();
    ASSERT_TRUE(connection) << connection.error();
    EXPECT_EQ(permission_bits(user_data_), 0700);
    for (const char* suffix : {"", "-journal", "-wal"}) EXPECT_EQ(permission_bits(database_.string() + suffix), 0600) << suffix;
    EXPECT_EQ(permission_bits(database_.string() + "-shm"), -1);  // nothing is made that was not there
}

}  // namespace
