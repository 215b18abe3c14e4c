// CursorEditEnrichment: the read-only look-ups in the Cursor agent's session store.
#include "Tamzil_Host/AgentDrivers/Cursor/CursorEditEnrichment.hpp"

#include "Platform/Files/UniqueDescriptor.hpp"
#include "Platform/Files/WorkspaceFileReader.hpp"
#include "Platform/SystemFacts/TimerClock.hpp"
#include "Platform/Text/BoundedJson.hpp"
#include "Platform/Text/UnicodeText.hpp"
#include "Tamzil_Host/Files/SqliteDatabase.hpp"
#include "Tamzil_Host/Files/SqliteRegularFileOpens.hpp"

#include <sqlite3.h>
#include <unicode/uchar.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <chrono>
#include <functional>
#include <thread>

namespace tamzil::drivers {

namespace {

// An edited file is read whole into the event that goes to the phone.
constexpr std::size_t cursorEditedFileLimit = 8 * 1024 * 1024;

bool cursorStoreIdCharacter(int codePoint) {
    switch (u_charType(static_cast<UChar32>(codePoint))) {
        case U_UPPERCASE_LETTER:
        case U_LOWERCASE_LETTER:
        case U_TITLECASE_LETTER:
        case U_MODIFIER_LETTER:
        case U_OTHER_LETTER:
        case U_DECIMAL_DIGIT_NUMBER:
        case U_LETTER_NUMBER:
        case U_OTHER_NUMBER:
        // A decomposed accent belongs to the letter before it.
        case U_NON_SPACING_MARK:
        case U_COMBINING_SPACING_MARK:
        case U_ENCLOSING_MARK: return true;
        default: return false;
    }
}

std::optional<std::string> cursorStoreString(const nlohmann::json& object, const char* key) {
    const auto found = object.find(key);
    if (found == object.end() || !found->is_string()) return std::nullopt;
    return found->get<std::string>();
}

// The "content" items of a stored message; nothing when the blob is no such object.
std::optional<nlohmann::json> cursorStoredItems(std::string_view blob) {
    auto parsed = platform::BoundedJson::parse(blob);
    if (!parsed || !parsed->is_object()) return std::nullopt;
    const auto content = parsed->find("content");
    if (content == parsed->end() || !content->is_array()) return std::nullopt;
    return std::move(*content);
}

bool cursorIsStoredItem(const nlohmann::json& item, const char* type, std::string_view toolCallId) {
    return item.is_object() && cursorStoreString(item, "type") == type && cursorStoreString(item, "toolCallId") == toolCallId;
}

// Whether a regular file is at the path, asked without waiting: SQLite opens the
// store with a plain open(2), which a FIFO put there would hold for good.
bool cursorIsRegularStore(const std::filesystem::path& path) {
    const platform::UniqueDescriptor file(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    struct stat info {};
    return file.get() >= 0 && ::fstat(file.get(), &info) == 0 && S_ISREG(info.st_mode);
}

// One look-up's time, on the clock a test can hold: its limit, and when the store last turned out busy; and its caller's stop.
struct CursorLookUpTime {
    platform::TimerClock::time_point deadline;
    platform::TimerClock::time_point busySince;
    const std::atomic<bool>* stop = nullptr;
};

bool cursorLookUpStopped(const CursorLookUpTime& time) { return time.stop && time.stop->load(std::memory_order_relaxed); }

constexpr std::chrono::milliseconds cursorStoreBusyWait{750};

// Asked by SQLite every few virtual-machine steps: a non-zero answer interrupts the statement.
int cursorLookUpPastDeadline(void* time) {
    const auto& lookUp = *static_cast<const CursorLookUpTime*>(time);
    return cursorLookUpStopped(lookUp) || platform::TimerClock::now() >= lookUp.deadline ? 1 : 0;
}

// Asked by SQLite while the agent holds the store locked: waits (non-zero) up to the busy wait,
// never past the look-up's limit.
int cursorStoreBusy(void* time, int tries) {
    auto& lookUp = *static_cast<CursorLookUpTime*>(time);
    const auto now = platform::TimerClock::now();
    if (tries == 0) lookUp.busySince = now;
    if (cursorLookUpStopped(lookUp) || now >= lookUp.deadline || now - lookUp.busySince >= cursorStoreBusyWait) return 0;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return 1;
}

// The first row whose blob the parser accepts.
template <typename Found>
std::optional<Found> cursorFirstStoredMatch(const std::filesystem::path& storePath, std::string_view toolCallId,
                                            std::chrono::milliseconds limit, std::size_t rowLimit, CursorLookUpControl* control,
                                            const std::function<std::optional<Found>(std::string_view)>& parse) {
    if (control) *control = CursorLookUpControl{control->stop};
    CursorLookUpTime time{platform::TimerClock::now() + limit, {}, control ? control->stop : nullptr};
    // SQLite opens the store, and for its hot-journal check, its WAL and its shared memory the files
    // beside it, with plain open(2) calls: a FIFO the agent put at any of those names would hold the
    // thread for good, so every open of the look-up goes through the regular-file hook.
    if (!files::SqliteRegularFileOpens::available() || !cursorIsRegularStore(storePath)) return std::nullopt;
    const files::SqliteRegularFileOpens opens;
    try {
        files::SqliteConnection store(storePath.string(), SQLITE_OPEN_READONLY);
        if (control) control->storeOpened = true;
        sqlite3_progress_handler(store.handle(), 64, &cursorLookUpPastDeadline, &time);
        sqlite3_busy_handler(store.handle(), &cursorStoreBusy, &time);
        // A blob's length is read from its row's header, without its bytes; the CASE keeps hex() from any
        // other row. A text's length counts characters, read whole, so only blobs (how the agent keeps
        // its messages) are looked at.
        auto rows = store.prepare(
            "SELECT data FROM blobs WHERE CASE WHEN typeof(data) = 'blob' AND length(data) < ?1 THEN instr(hex(data), ?2) > 0 ELSE 0 END");
        rows.bindInt64(1, static_cast<std::int64_t>(rowLimit));
        rows.bindText(2, CursorEditEnrichment::hexUpper(toolCallId));
        while (rows.step()) {
            const std::string blob = rows.columnText(0);
            if (blob.empty()) continue;
            if (auto found = parse(blob)) return found;
        }
    } catch (const files::SqliteError& error) {
        // Locked past the busy time-out, past the time limit, not a store, a file beside it
        // that is no regular file, no such table: nothing found. Only the first two leave
        // what the store holds unknown.
        const int code = error.code() & 0xff;
        if (control && (code == SQLITE_BUSY || code == SQLITE_INTERRUPT)) {
            // A store still locked when the wait ended, at the busy wait or at the limit, was busy;
            // a statement cut off at the limit is a store that did not answer in time.
            control->answer = cursorLookUpStopped(time)  ? CursorStoreAnswer::stopped
                              : code == SQLITE_INTERRUPT ? CursorStoreAnswer::unanswered
                                                         : CursorStoreAnswer::busy;
        }
    }
    return std::nullopt;
}

}  // namespace

bool CursorEditEnrichment::isStoreId(std::string_view id) {
    if (id.empty() || !platform::UnicodeText::isValidUtf8(id)) return false;
    bool valid = true;
    platform::UnicodeText::forEachCodePoint(id, [&](int codePoint, std::string_view) {
        if (codePoint != '-' && codePoint != '_' && !cursorStoreIdCharacter(codePoint)) valid = false;
    });
    return valid;
}

std::optional<std::filesystem::path> CursorEditEnrichment::storePath(std::string_view sessionId, std::string_view toolCallId) const {
    if (!isStoreId(sessionId) || !isStoreId(toolCallId)) return std::nullopt;
    auto path = home_ / ".cursor/acp-sessions" / std::string(sessionId) / "store.db";
    if (!cursorIsRegularStore(path)) return std::nullopt;
    return path;
}

std::optional<nlohmann::json> CursorEditEnrichment::fileChangeInput(std::string_view sessionId, std::string_view toolCallId,
                                                                    CursorLookUpControl* control) const {
    if (control) *control = CursorLookUpControl{control->stop};
    const auto store = storePath(sessionId, toolCallId);
    if (!store) return std::nullopt;
    const auto edit = lookupEditArgs(*store, toolCallId, storeLookupLimit, storeRowLimit, control);
    if (!edit) return std::nullopt;
    return makeFileChange(*edit);
}

std::optional<std::string> CursorEditEnrichment::editedPath(std::string_view sessionId, std::string_view toolCallId,
                                                            CursorLookUpControl* control) const {
    if (control) *control = CursorLookUpControl{control->stop};
    const auto store = storePath(sessionId, toolCallId);
    if (!store) return std::nullopt;
    const auto edit = lookupEditArgs(*store, toolCallId, storeLookupLimit, storeRowLimit, control);
    if (!edit) return std::nullopt;
    return edit->path;
}

std::optional<std::string> CursorEditEnrichment::toolResultText(const std::filesystem::path& storePath, std::string_view toolCallId,
                                                                std::chrono::milliseconds limit, std::size_t rowLimit,
                                                                CursorLookUpControl* control) {
    return cursorFirstStoredMatch<std::string>(storePath, toolCallId, limit, rowLimit, control,
                                               [&](std::string_view blob) { return parseToolResult(blob, toolCallId); });
}

std::optional<CursorEditArgs> CursorEditEnrichment::lookupEditArgs(const std::filesystem::path& storePath, std::string_view toolCallId,
                                                                   std::chrono::milliseconds limit, std::size_t rowLimit,
                                                                   CursorLookUpControl* control) {
    return cursorFirstStoredMatch<CursorEditArgs>(storePath, toolCallId, limit, rowLimit, control,
                                                  [&](std::string_view blob) { return parseEditArgs(blob, toolCallId); });
}

std::optional<CursorEditArgs> CursorEditEnrichment::parseEditArgs(std::string_view blob, std::string_view toolCallId) {
    const auto items = cursorStoredItems(blob);
    if (!items) return std::nullopt;
    for (const auto& item : *items) {
        if (!cursorIsStoredItem(item, "tool-call", toolCallId)) continue;
        const auto argsMember = item.find("args");
        const nlohmann::json args = argsMember != item.end() && argsMember->is_object() ? *argsMember : nlohmann::json::object();
        CursorEditArgs edit;
        edit.path = cursorStoreString(args, "path").value_or("");
        if (edit.path.empty()) return std::nullopt;
        edit.toolName = cursorStoreString(item, "toolName").value_or("");
        edit.oldString = cursorStoreString(args, "old_string");
        edit.newString = cursorStoreString(args, "new_string");
        edit.contents = cursorStoreString(args, "contents");
        return edit;
    }
    return std::nullopt;
}

std::optional<std::string> CursorEditEnrichment::parseToolResult(std::string_view blob, std::string_view toolCallId) {
    const auto items = cursorStoredItems(blob);
    if (!items) return std::nullopt;
    for (const auto& item : *items) {
        if (!cursorIsStoredItem(item, "tool-result", toolCallId)) continue;
        auto result = cursorStoreString(item, "result");
        if (result && !result->empty()) return result;
    }
    return std::nullopt;
}

std::optional<nlohmann::json> CursorEditEnrichment::makeFileChange(const CursorEditArgs& edit) {
    if (edit.toolName == "Write" && edit.contents)
        return nlohmann::json{{"path", edit.path}, {"command", "write"}, {"before", ""}, {"after", *edit.contents}};
    if (edit.toolName != "StrReplace" || !edit.oldString || !edit.newString || !edit.path.starts_with('/')) return std::nullopt;
    std::string after;
    try {
        after = platform::WorkspaceFileReader::read(edit.path, cursorEditedFileLimit).bytes;
    } catch (const std::exception&) {
        return std::nullopt;
    }
    if (!platform::UnicodeText::isValidUtf8(after)) return std::nullopt;
    std::string before;
    const auto at = edit.newString->empty() ? std::string::npos : after.find(*edit.newString);
    if (at != std::string::npos) before = std::string(after).replace(at, edit.newString->size(), *edit.oldString);
    return nlohmann::json{{"path", edit.path},   {"command", "str_replace"},        {"before", before},
                          {"after", after},      {"oldString", *edit.oldString},   {"newString", *edit.newString}};
}

std::string CursorEditEnrichment::hexUpper(std::string_view bytes) {
    static constexpr char digits[] = "0123456789ABCDEF";
    std::string hex;
    hex.reserve(bytes.size() * 2);
    for (const unsigned char byte : bytes) {
        hex.push_back(digits[byte >> 4]);
        hex.push_back(digits[byte & 0x0F]);
    }
    return hex;
}

}  // namespace tamzil::drivers
