// FileMirror::query: one read-only SELECT over the caller's `codebase` view, on a connection of its own.
#include "Tamzil_Host/Files/FileMirror.hpp"

#include "Platform/Crypto/Digests.hpp"
#include "Platform/Crypto/SecureRandom.hpp"
#include "Platform/Text/UnicodeText.hpp"
#include "Tamzil_Host/BusDispatch/BrokerError.hpp"
#include "Tamzil_Host/Files/SqliteDatabase.hpp"

#include <nlohmann/json.hpp>
#include <sqlite3.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <regex>

namespace tamzil::files {

namespace {

using bus::BusErrorCode;
using host::BrokerError;

[[noreturn]] void refuse(const std::string& message) {
    throw BrokerError::application(message, BusErrorCode::invalidArgument);
}

std::string trimmedQuery(const std::string& sql) {
    std::string text(platform::UnicodeText::trimWhitespaceAndNewlines(sql));
    while (!text.empty() && text.back() == ';') {
        text.pop_back();
        text = std::string(platform::UnicodeText::trimWhitespaceAndNewlines(text));
    }
    return text;
}

void checkQueryText(const std::string& text) {
    static const std::regex select("^select\\b", std::regex::icase);
    static const std::regex filesAfterFromOrJoin("\\b(from|join)\\s+(main\\s*\\.\\s*)?files\\b", std::regex::icase);
    static const std::regex filesAfterComma(",\\s*(main\\s*\\.\\s*)?files\\b", std::regex::icase);
    static const std::regex mainSchema("\\bmain\\s*\\.", std::regex::icase);
    if (!std::regex_search(text, select)) refuse("Only SELECT queries are allowed");
    if (std::regex_search(text, filesAfterFromOrJoin) || std::regex_search(text, filesAfterComma) ||
        std::regex_search(text, mainSchema))
        refuse("Only the `codebase` table may be queried");
}

// What the query's connection may read: the root's scope view, and the files
// table only through it. The view's name is random per query, so a query
// cannot pose as it (a CTE of the same name) to read other roots' rows.
struct ReadScope {
    std::string viewName;
};

int authorizeRead(void* data, int action, const char* first, const char*, const char* database, const char* context) {
    const auto& scope = *static_cast<const ReadScope*>(data);
    switch (action) {
        case SQLITE_SELECT:
        case SQLITE_FUNCTION:
        case SQLITE_RECURSIVE: return SQLITE_OK;
        case SQLITE_READ: {
            const std::string_view table = first ? first : "";
            if (!database) return SQLITE_OK;  // a CTE or subquery of the query itself, no stored table
            const std::string_view schema = database;
            if (schema == "temp" && table == scope.viewName) return SQLITE_OK;
            if (schema == "main" && table == "files" && context && scope.viewName == context) return SQLITE_OK;
            return SQLITE_DENY;
        }
        default: return SQLITE_DENY;
    }
}

int endAfterDeadline(void* data) {
    const auto deadline = *static_cast<const std::chrono::steady_clock::time_point*>(data);
    return std::chrono::steady_clock::now() > deadline ? 1 : 0;
}

std::string quoted(const std::string& text) {
    char* made = sqlite3_mprintf("%Q", text.c_str());
    std::string result = made ? made : "''";
    sqlite3_free(made);
    return result;
}

nlohmann::json valueOf(const SqliteStatement& row, int column) {
    switch (row.columnType(column)) {
        case SqliteStatement::ColumnType::integer: return row.columnInt64(column);
        case SqliteStatement::ColumnType::real: return row.columnDouble(column);
        case SqliteStatement::ColumnType::text: return row.columnText(column);
        case SqliteStatement::ColumnType::blob: return platform::base64Encode(row.columnText(column));
        case SqliteStatement::ColumnType::null: break;
    }
    return nullptr;
}

[[noreturn]] void refuseReplySize(std::size_t limit) {
    throw BrokerError::application(
        "reply is more than " + std::to_string(limit) + " bytes (limit " + std::to_string(limit) + ")",
                                   BusErrorCode::payloadTooLarge);
}

// The JSON text of the rows so far: "[", the rows with a "," between them, "]".
class ReplyMeasure {
public:
    explicit ReplyMeasure(std::size_t limit) : limit_(limit) {}
    void add(const nlohmann::json& row) {
        if (limit_ == std::numeric_limits<std::size_t>::max()) return;
        // Text that is not UTF-8 counts as repaired (fs.sql repairs it in its reply).
        bytes_ += row.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace).size() + 1;
        if (bytes_ > limit_) refuseReplySize(limit_);
    }

private:
    std::size_t limit_;
    std::size_t bytes_ = 1;
};

// SQLite itself refuses to make a string or blob longer than the reply may be.
void limitValueLength(SqliteConnection& connection, std::size_t replyLimit) {
    const auto most = std::min<std::size_t>(replyLimit, static_cast<std::size_t>(std::numeric_limits<int>::max()));
    sqlite3_limit(connection.handle(), SQLITE_LIMIT_LENGTH, static_cast<int>(most));
}

}  // namespace

FileMirror::QueryResult FileMirror::query(const std::string& rootDir, const std::string& sql,
                                          const std::vector<std::string>& params, std::size_t replyLimit) {
    const std::string text = trimmedQuery(sql);
    checkQueryText(text);

    ensureOpen();
    if (!isOpen()) throw BrokerError::application("file mirror database is unavailable", BusErrorCode::internalError);
    std::unique_ptr<SqliteConnection> connection;
    ReadScope scope{"codebase_scope_" + platform::hexLower(reinterpret_cast<const std::uint8_t*>(
                                                               platform::SecureRandom::bytes(16).data()), 16)};
    try {
        connection = std::make_unique<SqliteConnection>(databasePath_.string(), SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX);
        connection->tryExecute("PRAGMA busy_timeout=5000");
        connection->execute("CREATE TEMP VIEW " + scope.viewName +
                            " AS SELECT rowid AS id, path, content, previous_content AS snapshot_content, hash AS sha, "
                            "previous_hash AS snapshot_sha, extension, is_binary, 0 AS additions, 0 AS deletions, "
                            "last_modified FROM main.files WHERE root_dir = " +
                            quoted(rootDir) + " AND hash != ''");
    } catch (const SqliteError& error) {
        throw BrokerError::application(std::string("file mirror database is unavailable: ") + error.what(),
                                       BusErrorCode::internalError);
    }
    sqlite3_set_authorizer(connection->handle(), &authorizeRead, &scope);
    limitValueLength(*connection, replyLimit);
    const auto deadline = std::chrono::steady_clock::now() + queryTimeLimit_;
    sqlite3_progress_handler(connection->handle(), 1'000, &endAfterDeadline,
                             const_cast<std::chrono::steady_clock::time_point*>(&deadline));

    const std::string statementText = "WITH codebase AS (\nSELECT id, path, content, snapshot_content, sha, snapshot_sha, "
                                      "extension, is_binary, additions, deletions, last_modified FROM temp." +
                                      scope.viewName + " WHERE ? IS NOT NULL\n)\n" + text;
    const auto started = std::chrono::steady_clock::now();
    std::optional<SqliteStatement> statement;
    try {
        statement.emplace(connection->prepare(statementText));
    } catch (const SqliteError& error) {
        refuse(std::string("SQL prepare failed: ") + error.what());
    }
    if (!platform::UnicodeText::trimWhitespaceAndNewlines(statement->tail()).empty())
        refuse("Only a single SELECT statement is allowed");
    try {
        statement->bindText(1, rootDir);
        for (std::size_t i = 0; i < params.size(); ++i) statement->bindText(static_cast<int>(i) + 2, params[i]);
    } catch (const SqliteError& error) {
        refuse(std::string("SQL bind failed: ") + error.what());
    }

    QueryResult result;
    const int columnCount = statement->columnCount();
    for (int column = 0; column < columnCount; ++column) result.columns.push_back(statement->columnName(column));
    ReplyMeasure measure(replyLimit);
    try {
        while (statement->step()) {
            nlohmann::json row = nlohmann::json::object();
            for (int column = 0; column < columnCount; ++column) row[result.columns[column]] = valueOf(*statement, column);
            measure.add(row);
            result.rows.push_back(std::move(row));
        }
    } catch (const SqliteError& error) {
        if ((error.code() & 0xff) == SQLITE_TOOBIG) refuseReplySize(replyLimit);
        refuse(std::string("SQL query failed: ") + error.what());
    }
    const std::chrono::duration<double, std::milli> elapsed = std::chrono::steady_clock::now() - started;
    result.elapsedMs = std::llround(elapsed.count());
    return result;
}

}  // namespace tamzil::files
