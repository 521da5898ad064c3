#include "sqlite/history_db.h"

#include "paths/paths.h"

namespace sqlite {

utils::Result<Connection> open_history_db() {
    auto folder = paths::user_data_dir();
    if (!folder) return std::move(folder).take_error();
    auto connection = Connection::open(*folder / "history.db");
    if (!connection) return utils::fail("Failed to open database: " + connection.error());
    return connection;
}

}  // namespace sqlite
