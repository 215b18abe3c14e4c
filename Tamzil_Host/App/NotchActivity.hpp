// The JSON model of one agent activity meant for a presentation at the display's notch.
#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace tamzil::app {

// Decode-only. Every key is optional (missing or null leaves the field empty),
// unknown keys are ignored, and a value of the wrong JSON type fails the whole
// activity.
struct NotchActivity {
    struct IconVariant {
        std::optional<std::string> name, color, activeColor;
        friend bool operator==(const IconVariant&, const IconVariant&) = default;
    };
    struct Icon {
        std::optional<IconVariant> liveActivity;
        friend bool operator==(const Icon&, const Icon&) = default;
    };
    struct Label {
        std::optional<std::string> title, subtitle, error;
        friend bool operator==(const Label&, const Label&) = default;
    };
    struct Timeline {
        std::optional<std::string> active, completed;
        friend bool operator==(const Timeline&, const Timeline&) = default;
    };
    struct Event {
        std::optional<std::string> id, partType;
        std::optional<Icon> icon;
        std::optional<Label> label;
        std::optional<Timeline> timeline;
        std::optional<std::int64_t> additions, deletions;
        friend bool operator==(const Event&, const Event&) = default;
    };

    class DecodeError : public std::runtime_error {
    public:
        using std::runtime_error::runtime_error;
    };

    std::optional<std::string> title, subtitle, workspaceLabel, cwd, agentId, model, status;
    std::optional<double> startTimeInMilliseconds;
    std::optional<std::int64_t> durationMs, additions, deletions, fileCount;
    std::optional<std::vector<Event>> recentEvents;
    std::optional<bool> awaitingApproval;
    std::optional<std::string> approvalTitle;
    std::optional<bool> awaitingUserInput;
    std::optional<std::string> userInputQuestion;

    // Throws DecodeError for text that is not a JSON object or holds a mistyped value.
    static NotchActivity decode(const std::string& json);

    friend bool operator==(const NotchActivity&, const NotchActivity&) = default;
};

}  // namespace tamzil::app
