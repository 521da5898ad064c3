#pragma once
// An owned SQLite connection and its statements. Every failure is returned
// as utils::Error carrying SQLite's own text; nothing is thrown. A
// connection and its statements are used by one thread at a time.

#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "utils/result.h"

struct sqlite3;
struct sqlite3_stmt;

namespace sqlite {

// A value for a numbered parameter: NULL, a text or an unsigned integer.
// The text is copied when bound.
class Param {
public:
    Param(std::nullptr_t) {}
    Param(std::string_view text) : kind_(Kind::text), text_(text) {}
    Param(const std::string& text) : Param(std::string_view(text)) {}
    Param(const char* text) : Param(std::string_view(text)) {}
    Param(const std::optional<std::string>& text) {
        if (text) *this = Param(std::string_view(*text));
    }
    Param(std::uint64_t number) : kind_(Kind::integer), number_(number) {}
    Param(std::uint32_t number) : Param(std::uint64_t{number}) {}

private:
    friend class Statement;
    enum class Kind { null, text, integer };
    Kind kind_ = Kind::null;
    std::string_view text_;
    std::uint64_t number_ = 0;
};

// One prepared statement; finalized when dropped.
class Statement {
public:
    Statement(Statement&& other) noexcept;
    Statement& operator=(Statement&& other) noexcept;
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;
    ~Statement();

    // Binds params to ?1, ?2, … in order. SQLite integers are signed 64-bit:
    // a larger unsigned value is refused, never stored wrapped.
    utils::Result<void> bind(std::span<const Param> params);
    utils::Result<void> bind(std::initializer_list<Param> params) { return bind(std::span(params.begin(), params.size())); }

    // Runs to the next row: true with a row to read, false at the end.
    utils::Result<bool> step();

    // Checked readers of the current row (columns counted from 0). Texts must
    // be TEXT holding UTF-8; integers must be INTEGER within the type's
    // range; NULL is accepted only by optional_text.
    utils::Result<std::string> text(int column) const;
    utils::Result<std::optional<std::string>> optional_text(int column) const;
    utils::Result<std::uint32_t> u32(int column) const;
    utils::Result<std::uint64_t> u64(int column) const;

private:
    friend class Connection;
    explicit Statement(sqlite3_stmt* handle) : handle_(handle) {}
    utils::Result<std::uint64_t> unsigned_column(int column, std::uint64_t max, std::string_view type) const;
    utils::Error column_error(int column, std::string_view problem) const;
    std::string error_text() const;

    sqlite3_stmt* handle_ = nullptr;
};

// One open database file; closed when dropped.
class Connection {
public:
    // Opens read-write, creating the file when missing (also URI names, no
    // mutex of SQLite's own), with extended result codes and a 5 000 ms
    // busy time-out. Nothing is read from the file yet.
    static utils::Result<Connection> open(const std::filesystem::path& file);

    Connection(Connection&& other) noexcept;
    Connection& operator=(Connection&& other) noexcept;
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;
    ~Connection();

    // Runs statements separated by ";" in order, without parameters; the
    // first failure stops the batch and earlier statements keep their effect.
    utils::Result<void> execute_batch(const std::string& sql);

    // One statement, prepared now (no statement is cached).
    utils::Result<Statement> prepare(std::string_view sql);

    // Prepares, binds and runs one statement to its end; the number of rows
    // it inserted, changed or deleted.
    utils::Result<std::uint64_t> execute(std::string_view sql, std::initializer_list<Param> params = {});

    // False outside an explicit transaction (autocommit).
    bool in_transaction() const;

private:
    explicit Connection(sqlite3* handle) : handle_(handle) {}
    std::string error_text() const;

    sqlite3* handle_ = nullptr;
};

// An explicit transaction ("BEGIN DEFERRED"), rolled back when dropped
// while still open.
class Transaction {
public:
    static utils::Result<Transaction> begin(Connection& connection);

    Transaction(Transaction&& other) noexcept : connection_(other.connection_) { other.connection_ = nullptr; }
    Transaction& operator=(Transaction&&) = delete;
    Transaction(const Transaction&) = delete;
    ~Transaction();

    // "COMMIT"; on failure the transaction stays open for the rollback.
    utils::Result<void> commit();

private:
    explicit Transaction(Connection& connection) : connection_(&connection) {}
    Connection* connection_;
};

}  // namespace sqlite
