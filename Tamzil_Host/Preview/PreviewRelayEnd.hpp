// Lets the end of the gateway stream stop a relay from its start: what it waits on is interrupted, and it writes nothing more.
#pragma once

#include <memory>

namespace tamzil::host {

class PreviewLocalConnection;
class PreviewLocalExchange;

// Used on the relay's executor only.
class PreviewRelayEnd {
public:
    void end();
    bool ended() const { return ended_; }
    // The exchange whose read the end interrupts (nullptr: none).
    void watch(PreviewLocalExchange* exchange) { watched_ = exchange; }
    // The connection a request goes out on until its answer's head arrived (nullptr: none). One
    // handed over after the end is interrupted at once.
    void watchConnection(PreviewLocalConnection* connection);

    static bool endedBy(const std::shared_ptr<PreviewRelayEnd>& end) { return end && end->ended(); }

private:
    bool ended_ = false;
    PreviewLocalExchange* watched_ = nullptr;
    PreviewLocalConnection* connection_ = nullptr;
};

}  // namespace tamzil::host
