// The tool calls a Cursor turn has started and not yet ended, weighed by what they keep.
#pragma once

#include "Platform/Memory/HeldEntryCost.hpp"
#include "Platform/SystemFacts/TimerClock.hpp"

#include <cstddef>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tamzil::drivers {

// What the end of a shown start needs of it.
struct CursorToolCallStart {
    std::optional<std::string> kind;
    std::optional<std::string> path;
};

// A start held back until its path is known. Kept as the text it will be emitted as:
// a parsed document can weigh many times its text.
struct CursorHeldToolCall {
    std::string payload;
    std::optional<std::string> kind;
    // Non-file kinds only: releases the start without a path shortly after.
    std::shared_ptr<platform::Timer> timer;
};

// What a held call keeps besides its texts, only ever measured: its map node (the tree's links
// and the entry) and its timer.
struct CursorHeldToolCallFootprint {
    void* treeLinks[4];
    std::pair<const std::string, CursorHeldToolCall> entry;
    platform::Timer timer;
};

// Held starts are kept whole, shown ones only as what their end needs. What they keep is
// weighed by its bytes and entryCost each, so a caller can bound it before it remembers
// one more. Not locked: the driver's lock guards it with the rest of the run's state.
class CursorOpenToolCalls {
public:
    // What one remembered call weighs besides its texts, counted as the heavier kind: a held
    // start with its timer (CursorHeldToolCallFootprint) and four allocations (the map's node,
    // the id, the start's text, the timer's block).
    static constexpr std::size_t entryCost = platform::heldEntryCost<CursorHeldToolCallFootprint>(4);

    static std::size_t weightOf(const std::string& toolCallId, const CursorToolCallStart& start);
    static std::size_t weightOf(const std::string& toolCallId, const CursorHeldToolCall& held);

    std::size_t count() const { return shown_.size() + held_.size(); }
    std::size_t weight() const { return weight_; }
    bool knows(const std::string& toolCallId) const { return shown_.count(toolCallId) != 0 || held_.count(toolCallId) != 0; }
    // What remembering one more call of that weight would make them weigh; the call's own entries give way to it.
    std::size_t weightWith(const std::string& toolCallId, std::size_t added) const;

    // One entry per call: each replaces what was shown or held of it (a held start's timer cancelled).
    void show(const std::string& toolCallId, CursorToolCallStart start);
    void hold(const std::string& toolCallId, CursorHeldToolCall held);
    // The held start, taken out with its timer cancelled.
    std::optional<CursorHeldToolCall> takeHeld(const std::string& toolCallId);
    bool isHeld(const std::string& toolCallId) const { return held_.count(toolCallId) != 0; }
    // What was shown of the call; nothing while it is held or not remembered.
    std::optional<CursorToolCallStart> shown(const std::string& toolCallId) const {
        const auto found = shown_.find(toolCallId);
        if (found == shown_.end()) return std::nullopt;
        return found->second;
    }
    void forgetShown(const std::string& toolCallId);
    // What was shown of the call, else its held start's kind; nothing for a call not remembered.
    std::optional<CursorToolCallStart> start(const std::string& toolCallId) const;
    std::vector<std::string> heldIds() const;
    // A start went out that could not be remembered (past the bounds). Which ids those were is
    // not kept, so from then on any call may be one the phone has seen start: none's end is dropped.
    void noteShownUnremembered() { shownUnremembered_ = true; }
    bool mayHaveShown(const std::string& toolCallId) const { return shownUnremembered_ || shown_.count(toolCallId) != 0; }
    // Every call forgotten, every hold timer cancelled.
    void clear();

private:
    void forget(const std::string& toolCallId) {
        takeHeld(toolCallId);
        forgetShown(toolCallId);
    }
    static std::size_t sizeOf(const std::optional<std::string>& text) { return text ? text->size() : 0; }

    std::map<std::string, CursorToolCallStart> shown_;
    std::map<std::string, CursorHeldToolCall> held_;
    std::size_t weight_ = 0;
    bool shownUnremembered_ = false;
};

inline std::size_t CursorOpenToolCalls::weightOf(const std::string& toolCallId, const CursorToolCallStart& start) {
    return toolCallId.size() + sizeOf(start.kind) + sizeOf(start.path) + entryCost;
}

inline std::size_t CursorOpenToolCalls::weightOf(const std::string& toolCallId, const CursorHeldToolCall& held) {
    return toolCallId.size() + held.payload.size() + sizeOf(held.kind) + entryCost;
}

inline std::size_t CursorOpenToolCalls::weightWith(const std::string& toolCallId, std::size_t added) const {
    std::size_t replaced = 0;
    if (const auto found = shown_.find(toolCallId); found != shown_.end()) replaced += weightOf(toolCallId, found->second);
    if (const auto found = held_.find(toolCallId); found != held_.end()) replaced += weightOf(toolCallId, found->second);
    return weight_ - replaced + added;
}

inline void CursorOpenToolCalls::show(const std::string& toolCallId, CursorToolCallStart start) {
    forget(toolCallId);
    weight_ += weightOf(toolCallId, start);
    shown_.emplace(toolCallId, std::move(start));
}

inline void CursorOpenToolCalls::hold(const std::string& toolCallId, CursorHeldToolCall held) {
    forget(toolCallId);
    weight_ += weightOf(toolCallId, held);
    held_.emplace(toolCallId, std::move(held));
}

inline std::optional<CursorHeldToolCall> CursorOpenToolCalls::takeHeld(const std::string& toolCallId) {
    const auto found = held_.find(toolCallId);
    if (found == held_.end()) return std::nullopt;
    if (found->second.timer) found->second.timer->cancel();
    weight_ -= weightOf(toolCallId, found->second);
    CursorHeldToolCall held = std::move(found->second);
    held_.erase(found);
    return held;
}

inline void CursorOpenToolCalls::forgetShown(const std::string& toolCallId) {
    const auto found = shown_.find(toolCallId);
    if (found == shown_.end()) return;
    weight_ -= weightOf(toolCallId, found->second);
    shown_.erase(found);
}

inline std::optional<CursorToolCallStart> CursorOpenToolCalls::start(const std::string& toolCallId) const {
    if (const auto found = shown_.find(toolCallId); found != shown_.end()) return found->second;
    if (const auto found = held_.find(toolCallId); found != held_.end()) return CursorToolCallStart{found->second.kind, std::nullopt};
    return std::nullopt;
}

inline std::vector<std::string> CursorOpenToolCalls::heldIds() const {
    std::vector<std::string> ids;
    ids.reserve(held_.size());
    for (const auto& [toolCallId, held] : held_) ids.push_back(toolCallId);
    return ids;
}

inline void CursorOpenToolCalls::clear() {
    for (auto& [toolCallId, held] : held_)
        if (held.timer) held.timer->cancel();
    held_.clear();
    shown_.clear();
    weight_ = 0;
    shownUnremembered_ = false;
}

}  // namespace tamzil::drivers
