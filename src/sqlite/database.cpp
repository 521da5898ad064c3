/*
 * Wraps SQLite's C handles so that each has one owner that releases it, and turns failing status
 * codes into errors with a message. Connection::prepare gives a Statement, bind fills its
 * parameters, step moves along the rows and the typed readers check the current one;
 * Connection::execute runs that chain up to the last row, and Transaction is built on execute. A
 * moved-from Statement or Connection holds null, which SQLite's finalize and close calls accept
 * and ignore. SQLite keeps its message per connection, so the text is copied before another call
 * can replace it.
 */
#include "sqlite/database.h"

#include <sqlite3.h>

#include <limits>
#include <utility>

#include <fmt/format.h>

#include "utils/text.h"

namespace sqlite {

namespace {

constexpr int kOpenFlags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;
constexpr int kBusyTimeoutMs = 5000;
// 9223372036854775807. bind compares with it before casting, since a larger value would come out
// negative.
constexpr auto kLargestInteger = static_cast<std::uint64_t>(std::numeric_limits<sqlite3_int64>::max());

std::string_view type_name(int type) {
    switch (type) {
        case SQLITE_INTEGER:
            return "integer";
        case SQLITE_FLOAT:
            return "real";
        case SQLITE_TEXT:
            return "text";
        case SQLITE_BLOB:
            return "blob";
        default:
            return "NULL";
    }
}

}  // namespace

// ---- Statement ---------------------------------------------------------------

Statement::Statement(Statement&& other) noexcept : handle_(std::exchange(other.handle_, nullptr)) {}

Statement& Statement::operator=(Statement&& other) noexcept {
    // Without this test a self-assignment would finalize the handle and then keep it.
    if (this != &other) {
        sqlite3_finalize(handle_);
        handle_ = std::exchange(other.handle_, nullptr);
    }
    return *this;
}

Statement::~Statement() { sqlite3_finalize(handle_); }

std::string Statement::error_text() const { return sqlite3_errmsg(sqlite3_db_handle(handle_)); }

// Must come before the first step, as SQLite refuses to bind on a statement that is under way and
// this class offers no reset. Stops at the first failure. More values than placeholders is an
// error from SQLite; placeholders left without a value read as NULL.
utils::Result<void> Statement::bind(std::span<const Param> params) {
    int index = 1;
    for (const Param& param : params) {
        int status = SQLITE_OK;
        switch (param.kind_) {
            case Param::Kind::null:
                status = sqlite3_bind_null(handle_, index);
                break;
            case Param::Kind::text:
                status = sqlite3_bind_text64(handle_, index, param.text_.data(), param.text_.size(), SQLITE_TRANSIENT,
                                             SQLITE_UTF8);
                break;
            case Param::Kind::integer:
                if (param.number_ > kLargestInteger) {
                    return utils::fail(fmt::format("parameter {}: integer {} is larger than SQLite stores ({})", index,
                                                   param.number_, kLargestInteger));
                }
                status = sqlite3_bind_int64(handle_, index, static_cast<sqlite3_int64>(param.number_));
                break;
        }
        if (status != SQLITE_OK) return utils::fail(error_text());
        ++index;
    }
    return {};
}

// Any status other than a row or the end is a failure, including a busy time-out. Stop after
// false: another call would run the statement again from the start.
utils::Result<bool> Statement::step() {
    const int status = sqlite3_step(handle_);
    if (status == SQLITE_ROW) return true;
    if (status == SQLITE_DONE) return false;
    return utils::fail(error_text());
}

// Builds texts such as "column 2 (title): expected text, found NULL". SQLite gives a null name
// when memory runs out, hence the "?".
utils::Error Statement::column_error(int column, std::string_view problem) const {
    const char* name = sqlite3_column_name(handle_, column);
    return utils::fail(fmt::format("column {} ({}): {}", column, name != nullptr ? name : "?", problem));
}

utils::Result<std::string> Statement::text(int column) const {
    // The type is read first because the text call may convert the value, after which SQLite no
    // longer defines its type. Checking it also keeps numbers from being silently turned into
    // text.
    const int type = sqlite3_column_type(handle_, column);
    if (type != SQLITE_TEXT) return column_error(column, fmt::format("expected text, found {}", type_name(type)));
    const auto* bytes = reinterpret_cast<const char*>(sqlite3_column_text(handle_, column));
    // Asked for after the text call, so it counts the bytes of that UTF-8 form. Using the length
    // keeps any zero bytes inside the text.
    const int size = sqlite3_column_bytes(handle_, column);
    if (bytes == nullptr) return utils::fail(error_text());  // out of memory
    std::string out(bytes, static_cast<std::size_t>(size));
    if (!utils::is_valid_utf8(out)) return column_error(column, "text is not valid UTF-8");
    return out;
}

utils::Result<std::optional<std::string>> Statement::optional_text(int column) const {
    if (sqlite3_column_type(handle_, column) == SQLITE_NULL) return std::optional<std::string>();
    auto read = text(column);
    if (!read) return std::move(read).take_error();
    return std::optional<std::string>(std::move(*read));
}

utils::Result<std::uint64_t> Statement::unsigned_column(int column, std::uint64_t max, std::string_view type) const {
    const int found = sqlite3_column_type(handle_, column);
    if (found != SQLITE_INTEGER) {
        return column_error(column, fmt::format("expected an integer, found {}", type_name(found)));
    }
    const sqlite3_int64 number = sqlite3_column_int64(handle_, column);
    // The sign is tested first, so the cast sees only non-negative numbers. For u32, 4294967295
    // passes and 4294967296 is refused; for u64 only negative numbers can fail.
    if (number < 0 || static_cast<std::uint64_t>(number) > max) {
        return column_error(column, fmt::format("integer {} out of range for {}", number, type));
    }
    return static_cast<std::uint64_t>(number);
}

utils::Result<std::uint32_t> Statement::u32(int column) const {
    auto read = unsigned_column(column, std::numeric_limits<std::uint32_t>::max(), "u32");
    if (!read) return std::move(read).take_error();
    return static_cast<std::uint32_t>(*read);
}

utils::Result<std::uint64_t> Statement::u64(int column) const {
    return unsigned_column(column, std::numeric_limits<std::uint64_t>::max(), "u64");
}

// ---- Connection --------------------------------------------------------------

utils::Result<Connection> Connection::open(const std::filesystem::path& file) {
    sqlite3* handle = nullptr;
    const int status = sqlite3_open_v2(file.c_str(), &handle, kOpenFlags, nullptr);
    // A failed open usually still yields a handle, which holds the message and has to be closed.
    // The text is copied before the close frees it; without a handle the status code supplies it.
    if (status != SQLITE_OK) {
        std::string text = handle != nullptr ? sqlite3_errmsg(handle) : sqlite3_errstr(status);
        sqlite3_close_v2(handle);
        return utils::fail(std::move(text));
    }
    sqlite3_extended_result_codes(handle, 1);
    sqlite3_busy_timeout(handle, kBusyTimeoutMs);
    return Connection(handle);
}

Connection::Connection(Connection&& other) noexcept : handle_(std::exchange(other.handle_, nullptr)) {}

Connection& Connection::operator=(Connection&& other) noexcept {
    if (this != &other) {
        sqlite3_close_v2(handle_);
        handle_ = std::exchange(other.handle_, nullptr);
    }
    return *this;
}

// The v2 close tolerates statements that are still alive: SQLite keeps the connection until the
// last of them is finalized.
Connection::~Connection() { sqlite3_close_v2(handle_); }

std::string Connection::error_text() const { return sqlite3_errmsg(handle_); }

utils::Result<void> Connection::execute_batch(const std::string& sql) {
    char* message = nullptr;
    const int status = sqlite3_exec(handle_, sql.c_str(), nullptr, nullptr, &message);
    if (status == SQLITE_OK) return {};
    // The message is allocated by SQLite, so it is copied and then freed; freeing null does
    // nothing.
    std::string text = message != nullptr ? message : error_text();
    sqlite3_free(message);
    return utils::fail(std::move(text));
}

// Compiles the first statement in sql only; the null last argument drops the position of whatever
// follows.
utils::Result<Statement> Connection::prepare(std::string_view sql) {
    sqlite3_stmt* handle = nullptr;
    const int status = sqlite3_prepare_v2(handle_, sql.data(), static_cast<int>(sql.size()), &handle, nullptr);
    if (status != SQLITE_OK) {
        sqlite3_finalize(handle);
        return utils::fail(error_text());
    }
    return Statement(handle);
}

utils::Result<std::uint64_t> Connection::execute(std::string_view sql, std::initializer_list<Param> params) {
    auto statement = prepare(sql);
    if (!statement) return std::move(statement).take_error();
    if (auto bound = statement->bind(params); !bound) return std::move(bound).take_error();
    // Rows are stepped over and discarded, so a statement that returns some still runs to its end.
    for (;;) {
        auto row = statement->step();
        if (!row) return std::move(row).take_error();
        if (!*row) break;
    }
    // SQLite counts for the latest INSERT, UPDATE or DELETE, so the number says nothing after a
    // statement such as BEGIN or COMMIT.
    return static_cast<std::uint64_t>(sqlite3_changes64(handle_));
}

bool Connection::in_transaction() const { return sqlite3_get_autocommit(handle_) == 0; }

// ---- Transaction -------------------------------------------------------------

utils::Result<Transaction> Transaction::begin(Connection& connection) {
    // Deferred means no lock is taken on the file until the first read or write, so a busy
    // database shows up there and not here.
    if (auto begun = connection.execute("BEGIN DEFERRED"); !begun) return std::move(begun).take_error();
    return Transaction(connection);
}

utils::Result<void> Transaction::commit() {
    if (auto committed = connection_->execute("COMMIT"); !committed) return std::move(committed).take_error();
    // Disarms the destructor; on a failed commit the pointer stays set, so the destructor can roll
    // back.
    connection_ = nullptr;
    return {};
}

// SQLite ends a transaction itself after some errors, such as a full disk, and a ROLLBACK would
// then fail, hence the second test. The Connection is held by address, so it must neither move nor
// go away before this object.
Transaction::~Transaction() {
    if (connection_ != nullptr && connection_->in_transaction()) (void)connection_->execute("ROLLBACK");
}

}  // namespace sqlite
