#include "sqlite/history_db.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "paths/paths.h"
#include "utils/file.h"

namespace sqlite {
namespace {

// The dictation history is private: the file is created owner-only before
// SQLite opens it (SQLite gives its journal files the database's mode), and
// a file or leftover journal that others can read is closed.
void keep_private(const std::filesystem::path& database) {
    const int fd = ::open(database.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, S_IRUSR | S_IWUSR);
    if (fd >= 0) ::close(fd);
    for (const char* suffix : {"", "-journal", "-wal", "-shm"}) {
        (void)utils::restrict_to_owner(database.string() + suffix);
    }
}

}  // namespace

utils::Result<Connection> open_history_db() {
    auto folder = paths::user_data_dir();
    if (!folder) return std::move(folder).take_error();
    const std::filesystem::path database = *folder / "history.db";
    keep_private(database);
    auto connection = Connection::open(database);
    if (!connection) return utils::fail("Failed to open database: " + connection.error());
    return connection;
}

}  // namespace sqlite
