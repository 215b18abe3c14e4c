// Where one turn reports its provider events and its single end.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace tamzil::agents {

class AgentEventSink {
public:
    virtual ~AgentEventSink() = default;

    // One provider event: its raw JSON as the driver produced it. Callable from
    // any thread; never fails.
    virtual void emit(const std::string& turnId, std::string payload) = 0;

    // The end of the turn. Only the first call per turn is reported; later ones
    // are ignored. Callable from any thread; never fails.
    virtual void done(const std::string& turnId, std::int32_t exitCode, const std::string& error,
                      const std::string& sessionId) = 0;

    // Asked before more of the agent's output is read: true when the events
    // already emitted still wait to go out, and resume is then called once
    // (from any thread) when they have drained. A sink that never waits keeps
    // this default.
    virtual bool holdOutput(std::function<void()> resume) {
        (void)resume;
        return false;
    }
};

}  // namespace tamzil::agents
