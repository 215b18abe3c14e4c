// Turns an agent's output bytes into the lines a driver reads.
#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace tamzil::agents {

// Splits at every line-feed byte and decodes each line on its own, so a UTF-8
// character cut by a chunk boundary is joined again with the next chunk. A
// line is handed on trimmed of white space and line breaks (a carriage return
// before the line feed included); empty lines and lines that are not UTF-8 are
// dropped.
class AgentLineSplitter {
public:
    using LineHandler = std::function<void(std::string_view line)>;

    void feed(std::string_view chunk, const LineHandler& onLine);
    // Hands on the text after the last line feed as a last line.
    void flush(const LineHandler& onLine);

private:
    std::string pending_;
};

}  // namespace tamzil::agents
