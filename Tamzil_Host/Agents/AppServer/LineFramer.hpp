// Cuts a byte stream into lines at each line feed, for the agents' JSON-lines protocols.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace tamzil::drivers {

// The line feed is dropped and nothing else is trimmed. A line longer than the
// limit is dropped whole, so a peer that never ends its line cannot grow the buffer without bound.
class LineFramer {
public:
    static constexpr std::size_t defaultLineLimit = 16 * 1024 * 1024;

    explicit LineFramer(std::size_t lineLimit = defaultLineLimit) : lineLimit_(lineLimit) {}

    void append(std::string_view bytes);
    // The next complete line, or nothing until more bytes end one.
    std::optional<std::string> nextLine();

private:
    std::size_t lineLimit_;
    std::string buffer_;
    // The bytes of lines already taken, at the front of the buffer until the next append.
    std::size_t consumed_ = 0;
    // Where the search for the next line feed goes on.
    std::size_t scanned_ = 0;
    // Past the limit: the rest of the current line is skipped.
    bool skipping_ = false;
};

}  // namespace tamzil::drivers
