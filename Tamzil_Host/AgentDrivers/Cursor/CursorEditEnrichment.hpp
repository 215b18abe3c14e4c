// Reads the Cursor agent's own session store for what its tool-call notifications leave out: edit arguments and result texts.
#pragma once

#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace tamzil::drivers {

// The arguments of one file edit as the store records them.
struct CursorEditArgs {
    std::string toolName;
    std::string path;  // never empty
    std::optional<std::string> oldString;
    std::optional<std::string> newString;
    std::optional<std::string> contents;
};

// Whether a look-up's store answered it. Otherwise what the store holds is unknown: it stayed
// locked through the busy wait (`busy`: the agent writing it, which may pass), the look-up's
// reading passed its time limit (`unanswered`), or its caller stopped it (`stopped`).
enum class CursorStoreAnswer { answered, busy, unanswered, stopped };

// What a look-up's caller hands it and learns of it.
struct CursorLookUpControl {
    // Set by another thread: the look-up stops at its next step or busy wait.
    const std::atomic<bool>* stop = nullptr;
    CursorStoreAnswer answer = CursorStoreAnswer::answered;
    // Whether a store was there and opened: only then may a result missing from it come later.
    bool storeOpened = false;
};

// Keeps nothing but the home folder, synchronous and never throws: every failure
// is an absent result. Each call opens the store read-only and closes it before it
// returns; the agent writes it meanwhile, which the busy time-out waits out. Nothing
// the agent puts beside the store (a FIFO as its journal) makes a look-up wait: its
// opens go through files::SqliteRegularFileOpens, a hook on every SQLite open of the
// process, and where that hook is not in place no look-up is made.
class CursorEditEnrichment {
public:
    // A look-up gives up after this long, its 750 ms busy wait included: time for
    // a warm scan of a large store, while a cold one (some 10 s per 100 MB) would
    // hold the run's later lines, and a pool thread, three times over.
    static constexpr std::chrono::milliseconds storeLookupLimit{2'000};
    // Rows of at least this many bytes are left out: the time limit cannot stop the
    // reading of one row, which would be copied, turned into hexadecimal and parsed whole.
    static constexpr std::size_t storeRowLimit = 8 * 1024 * 1024;

    // Where the agent keeps its sessions, below the home folder.
    explicit CursorEditEnrichment(std::filesystem::path home) : home_(std::move(home)) {}

    // Only letters and numbers (Unicode), "-" and "_": such an id cannot leave the sessions folder.
    static bool isStoreId(std::string_view id);
    // ~/.cursor/acp-sessions/<session id>/store.db when both ids are store ids
    // and a regular file is there (a FIFO or device is never opened).
    std::optional<std::filesystem::path> storePath(std::string_view sessionId, std::string_view toolCallId) const;

    // {"path", "command", "before", "after"[, "oldString", "newString"]} of a
    // Write or StrReplace call. Each look-up heeds `control`, when given, and says there whether the store answered it.
    std::optional<nlohmann::json> fileChangeInput(std::string_view sessionId, std::string_view toolCallId,
                                                  CursorLookUpControl* control = nullptr) const;
    // The edited path of the call.
    std::optional<std::string> editedPath(std::string_view sessionId, std::string_view toolCallId,
                                          CursorLookUpControl* control = nullptr) const;
    // The result text of the call in the store at storePath.
    static std::optional<std::string> toolResultText(const std::filesystem::path& storePath, std::string_view toolCallId,
                                                     std::chrono::milliseconds limit = storeLookupLimit,
                                                     std::size_t rowLimit = storeRowLimit, CursorLookUpControl* control = nullptr);

    static std::optional<CursorEditArgs> lookupEditArgs(const std::filesystem::path& storePath, std::string_view toolCallId,
                                                        std::chrono::milliseconds limit = storeLookupLimit,
                                                        std::size_t rowLimit = storeRowLimit, CursorLookUpControl* control = nullptr);
    static std::optional<CursorEditArgs> parseEditArgs(std::string_view blob, std::string_view toolCallId);
    static std::optional<std::string> parseToolResult(std::string_view blob, std::string_view toolCallId);
    static std::optional<nlohmann::json> makeFileChange(const CursorEditArgs& edit);
    // Two upper-case hexadecimal digits per byte, as SQLite's hex() writes them.
    static std::string hexUpper(std::string_view bytes);

private:
    std::filesystem::path home_;
};

}  // namespace tamzil::drivers
