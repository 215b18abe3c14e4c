// SqliteConnection and SqliteStatement over the SQLite C API.
#include "Tamzil_Host/Files/SqliteDatabase.hpp"

#include <sqlite3.h>

#include <limits>

namespace tamzil::files {

namespace {

std::string messageOf(sqlite3* connection) {
    const char* message = connection ? sqlite3_errmsg(connection) : nullptr;
    return message ? message : "unknown sqlite error";
}

}  // namespace

SqliteStatement::~SqliteStatement() {
    if (statement_) sqlite3_finalize(statement_);
}

SqliteStatement::SqliteStatement(SqliteStatement&& other) noexcept
    : connection_(other.connection_), statement_(other.statement_), tail_(std::move(other.tail_)) {
    other.statement_ = nullptr;
}

void SqliteStatement::fail(int code) const { throw SqliteError(code, messageOf(connection_)); }

void SqliteStatement::bindText(int index, std::string_view text) {
    const int code = sqlite3_bind_text64(statement_, index, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
    if (code != SQLITE_OK) fail(code);
}

void SqliteStatement::bindInt64(int index, std::int64_t value) {
    const int code = sqlite3_bind_int64(statement_, index, value);
    if (code != SQLITE_OK) fail(code);
}

void SqliteStatement::bindNull(int index) {
    const int code = sqlite3_bind_null(statement_, index);
    if (code != SQLITE_OK) fail(code);
}

bool SqliteStatement::step() {
    const int code = sqlite3_step(statement_);
    if (code == SQLITE_ROW) return true;
    if (code == SQLITE_DONE) return false;
    fail(code);
}

void SqliteStatement::reset() noexcept {
    sqlite3_reset(statement_);
    sqlite3_clear_bindings(statement_);
}

int SqliteStatement::columnCount() const { return sqlite3_column_count(statement_); }

std::string SqliteStatement::columnName(int index) const {
    const char* name = sqlite3_column_name(statement_, index);
    return name ? name : "";
}

SqliteStatement::ColumnType SqliteStatement::columnType(int index) const {
    switch (sqlite3_column_type(statement_, index)) {
        case SQLITE_INTEGER: return ColumnType::integer;
        case SQLITE_FLOAT: return ColumnType::real;
        case SQLITE_TEXT: return ColumnType::text;
        case SQLITE_BLOB: return ColumnType::blob;
        default: return ColumnType::null;
    }
}

std::int64_t SqliteStatement::columnInt64(int index) const { return sqlite3_column_int64(statement_, index); }

double SqliteStatement::columnDouble(int index) const { return sqlite3_column_double(statement_, index); }

std::string SqliteStatement::columnText(int index) const {
    if (columnType(index) == ColumnType::blob) {
        const void* data = sqlite3_column_blob(statement_, index);
        const int size = sqlite3_column_bytes(statement_, index);
        return data ? std::string(static_cast<const char*>(data), static_cast<std::size_t>(size)) : std::string();
    }
    const unsigned char* text = sqlite3_column_text(statement_, index);
    const int size = sqlite3_column_bytes(statement_, index);
    return text ? std::string(reinterpret_cast<const char*>(text), static_cast<std::size_t>(size)) : std::string();
}

std::optional<std::string> SqliteStatement::columnOptionalText(int index) const {
    if (columnType(index) == ColumnType::null) return std::nullopt;
    return columnText(index);
}

std::optional<std::int64_t> SqliteStatement::columnOptionalInt64(int index) const {
    if (columnType(index) == ColumnType::null) return std::nullopt;
    return columnInt64(index);
}

SqliteConnection::SqliteConnection(const std::string& path, int flags) {
    const int code = sqlite3_open_v2(path.c_str(), &connection_, flags, nullptr);
    if (code != SQLITE_OK) {
        const std::string message = messageOf(connection_);
        sqlite3_close_v2(connection_);
        connection_ = nullptr;
        throw SqliteError(code, message);
    }
    sqlite3_extended_result_codes(connection_, 0);
}

SqliteConnection::~SqliteConnection() {
    if (connection_) sqlite3_close_v2(connection_);
}

void SqliteConnection::execute(const std::string& sql) {
    char* error = nullptr;
    const int code = sqlite3_exec(connection_, sql.c_str(), nullptr, nullptr, &error);
    if (code == SQLITE_OK) return;
    const std::string message = error ? error : messageOf(connection_);
    sqlite3_free(error);
    throw SqliteError(code, message);
}

bool SqliteConnection::tryExecute(const std::string& sql) noexcept {
    return sqlite3_exec(connection_, sql.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK;
}

SqliteStatement SqliteConnection::prepare(std::string_view sql) {
    if (sql.size() > static_cast<std::size_t>(std::numeric_limits<int>::max()))
        throw SqliteError(SQLITE_TOOBIG, "string or blob too big");
    sqlite3_stmt* statement = nullptr;
    const char* tail = nullptr;
    const int code = sqlite3_prepare_v2(connection_, sql.data(), static_cast<int>(sql.size()), &statement, &tail);
    if (code != SQLITE_OK) {
        sqlite3_finalize(statement);
        throw SqliteError(code, messageOf(connection_));
    }
    const std::size_t used = tail ? static_cast<std::size_t>(tail - sql.data()) : sql.size();
    return SqliteStatement(connection_, statement, std::string(sql.substr(used)));
}

std::string SqliteConnection::errorMessage() const { return messageOf(connection_); }

int SqliteConnection::changes() const { return sqlite3_changes(connection_); }

}  // namespace tamzil::files
