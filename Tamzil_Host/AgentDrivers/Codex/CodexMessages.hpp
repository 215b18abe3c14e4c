// The Codex app-server's lines as a turn reads them: their class, inline images, error texts and turn outcomes.
#pragma once

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>

namespace tamzil::drivers {

class CodexMessages {
public:
    enum class Kind { response, serverRequest, notification, tooDeepResponse, tooDeepNotification, other };

    // (exit code, error text): 0 and "" is a normal end.
    struct Outcome {
        std::int32_t exitCode = 0;
        std::string error;
        bool operator==(const Outcome&) const = default;
    };

    static constexpr const char* inlineImagePlaceholder = "tamzil://inline-image-elided";
    static constexpr std::string_view internalEventPrefix = "codex/event/";

    // A line's top level, read without building its value.
    struct LineHead {
        Kind kind = Kind::other;
        // For a server request or a notification.
        std::string method;
        // For a response nested too deep.
        std::int64_t responseId = 0;
        // For a notification nested too deep: an error still retried (isRetryingError).
        bool retrying = false;
    };

    // A response has an "id" and a "result" or "error"; a server request an
    // "id" and a text "method"; a notification no "id" and a text "method";
    // anything else (not JSON, not an object) is other. Lines are classed within
    // the nesting bound they are read with (BoundedJson's), so no line is taken
    // for a message it cannot be read as: one nested deeper is other, unless it
    // is valid JSON throughout and a response with a readable id (tooDeepResponse),
    // which must end its request, or a notification (tooDeepNotification), which
    // may end the turn.
    static LineHead scan(std::string_view line);
    // What a reading thread's parser keeps between lines; a longer line's growth is let go.
    static constexpr std::size_t keptParserCapacity = 1024 * 1024;
    // An integer id, or the decimal text of one.
    static std::optional<std::int64_t> responseId(const nlohmann::json& id);
    // "JSON-RPC error <code>: <message>" and " - <data>" when the error has data.
    static std::string rpcErrorText(const nlohmann::json& error);

    // Any text holding an image data URL (case ignored) in place of the whole text.
    static nlohmann::json elideInlineImages(const nlohmann::json& value);
    // False only when no text of the line can hold an image data URL.
    static bool mayHoldInlineImage(std::string_view line);
    // The same elision done on a valid JSON line's text, its form kept; nothing
    // when an escape could spell the markers (then elide the parsed value).
    static std::optional<std::string> elideInlineImagesInLine(std::string_view line);

    // "turn/failed", "turn/aborted", "turn/interrupted", "error", "session.error".
    static const std::set<std::string, std::less<>>& terminalMethods();
    // turn/completed and the terminal methods: the notifications that may end a turn.
    static bool mayEndTurn(std::string_view method);
    // The end a notification gives the turn, nothing when it goes on.
    static std::optional<Outcome> turnOutcome(std::string_view method, const nlohmann::json& notification);
    // An "error" the app-server is still retrying ("willRetry": true in its params) ends nothing.
    static bool isRetryingError(std::string_view method, const nlohmann::json& notification);
    // The one rule, given the params' willRetry member as read (null when it has none), so that a
    // line read whole and one read by the too-deep reader are judged alike: only JSON true retries.
    static bool isRetryingError(std::string_view method, const nlohmann::json* willRetry);

private:
    static LineHead scanWithParser(std::string_view line);
};

}  // namespace tamzil::drivers
