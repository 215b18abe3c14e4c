// A small RAII wrapper over the SQLite C API: one connection, its prepared statements.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

struct sqlite3;
struct sqlite3_stmt;

namespace tamzil::files {

// A failed SQLite call; what() is SQLite's own message.
class SqliteError : public std::runtime_error {
public:
    SqliteError(int code, const std::string& message) : std::runtime_error(message), code_(code) {}
    int code() const { return code_; }

private:
    int code_;
};

class SqliteStatement {
public:
    enum class ColumnType { integer, real, text, blob, null };

    SqliteStatement(sqlite3* connection, sqlite3_stmt* statement, std::string tail)
        : connection_(connection), statement_(statement), tail_(std::move(tail)) {}
    ~SqliteStatement();
    SqliteStatement(SqliteStatement&& other) noexcept;
    SqliteStatement(const SqliteStatement&) = delete;
    SqliteStatement& operator=(const SqliteStatement&) = delete;
    SqliteStatement& operator=(SqliteStatement&&) = delete;

    // Parameters count from 1. Throw SqliteError.
    void bindText(int index, std::string_view text);
    void bindInt64(int index, std::int64_t value);
    void bindNull(int index);

    // True while a row is ready; false when done. Throws SqliteError.
    bool step();
    // Ready to run again with new parameters; ends a read still under way.
    void reset() noexcept;

    int columnCount() const;
    std::string columnName(int index) const;
    ColumnType columnType(int index) const;
    std::int64_t columnInt64(int index) const;
    double columnDouble(int index) const;
    // Text or blob bytes ("" for NULL).
    std::string columnText(int index) const;
    std::optional<std::string> columnOptionalText(int index) const;
    std::optional<std::int64_t> columnOptionalInt64(int index) const;

    // The SQL text left after the first statement.
    const std::string& tail() const { return tail_; }

private:
    [[noreturn]] void fail(int code) const;

    sqlite3* connection_;
    sqlite3_stmt* statement_;
    std::string tail_;
};

class SqliteConnection {
public:
    // flags: the sqlite3_open_v2 flags. Throws SqliteError with SQLite's message
    // for the connection ("unknown sqlite error" when there is none).
    SqliteConnection(const std::string& path, int flags);
    ~SqliteConnection();
    SqliteConnection(const SqliteConnection&) = delete;
    SqliteConnection& operator=(const SqliteConnection&) = delete;

    // Runs one or more statements; throws SqliteError.
    void execute(const std::string& sql);
    // Runs the statements; false when they fail (the failure is the caller's to ignore).
    bool tryExecute(const std::string& sql) noexcept;
    SqliteStatement prepare(std::string_view sql);

    std::string errorMessage() const;
    int changes() const;
    sqlite3* handle() const { return connection_; }

private:
    sqlite3* connection_ = nullptr;
};

}  // namespace tamzil::files
