// The working directories of running agent turns, by turn id, and the turns whose event sink is open.
#pragma once

#include "Tamzil_Host/Identity/TurnDirectories.hpp"

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace tamzil::agents {

// The working directory of every agent turn running on this host, by turn id.
// The agent bridge records a turn when it accepts its start and removes it when
// the turn's done frame is sent; the service-lane gate reads it. It also counts
// the turns whose event sink is open (made and not yet done), with or without a
// directory, so a start can tell that it names a running turn. Every operation
// keys its id by key(): two ids with one frames subject ("a.b", "a_b"), or that
// differ only in white space at their ends (as the run engine trims them:
// "a.b", "a.b\n"), are one turn.
// Guarded by one lock.
class LiveTurns : public identity::TurnDirectories {
public:
    static LiveTurns& shared();

    // The one form every operation keys an id by: its frames subject token
    // (AgentFrameSubjects::token) without white space, line breaks and "_" at its
    // ends. Empty for an id that names no turn ("", " \n", "_").
    static std::string key(std::string_view turnId);

    // An id whose key is empty, or an empty directory, records nothing.
    void record(const std::string& turnId, const std::string& directory);
    void remove(const std::string& turnId);
    std::optional<std::string> directory(const std::string& turnId) const override;

    // An event sink of the turn was made, and one was done; counted by key.
    void opened(const std::string& turnId);
    void closed(const std::string& turnId);
    bool isOpen(const std::string& turnId) const;
    // An open sink publishes on this id's own frames subject: its token (AgentFrameSubjects::token)
    // is an open sink's, not merely its key ("a" and "_a" share a key, not a subject).
    bool isSubjectOpen(const std::string& turnId) const;

private:
    mutable std::mutex mutex_;
    std::map<std::string, std::string> cwdByTurn_;
    std::map<std::string, int> openSinks_;
    std::map<std::string, int> openSubjects_;
};

}  // namespace tamzil::agents
