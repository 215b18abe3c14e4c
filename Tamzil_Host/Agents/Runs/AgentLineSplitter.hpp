// Turns an agent's output bytes into the lines a driver reads.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

namespace tamzil::agents {

// Splits at every line-feed byte and decodes each line on its own, so a UTF-8
// character cut by a chunk boundary is joined again with the next chunk. A
// line is handed on trimmed of white space and line breaks (a carriage return
// before the line feed included); empty lines and lines that are not UTF-8 are
// dropped. A line longer than the limit is dropped too, as soon as it passes the
// limit: its bytes are not kept up to its line feed, and onOverlong is told once.
class AgentLineSplitter {
public:
    using LineHandler = std::function<void(std::string_view line)>;
    // The most one line may hold: past it, the host's memory, not the agent, would decide.
    static constexpr std::size_t defaultLineLimit = 64u * 1024 * 1024;

    explicit AgentLineSplitter(std::size_t lineLimit = defaultLineLimit, std::function<void()> onOverlong = {});

    void feed(std::string_view chunk, const LineHandler& onLine);
    // Hands on the text after the last line feed as a last line.
    void flush(const LineHandler& onLine);

private:
    // The complete lines of the text; returns where the unfinished rest begins.
    std::size_t splitComplete(std::string_view text, const LineHandler& onLine);
    void handOn(std::string_view line, const LineHandler& onLine);
    void dropOverlong();

    std::size_t lineLimit_;
    std::function<void()> onOverlong_;
    std::string pending_;
    // Inside a dropped line: everything up to its line feed goes.
    bool skipping_ = false;
};

}  // namespace tamzil::agents
