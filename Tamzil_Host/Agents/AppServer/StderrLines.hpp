// The text a child writes to standard error, kept bounded and decoded line by line.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tamzil::drivers {

// Keeps whole lines that are valid UTF-8 up to a byte limit (later ones are
// dropped); a line that is not UTF-8 is passed over without hiding the others.
class StderrLines {
public:
    explicit StderrLines(std::size_t limit) : limit_(limit) {}

    void append(std::string_view bytes);
    // The kept lines and, when it is valid and fits, the unfinished last line.
    std::string text() const;

    // The first characters (code points) of UTF-8 text.
    static std::string firstCharacters(std::string_view text, std::size_t count);

private:
    void keep(std::string_view line);

    std::size_t limit_;
    std::string text_;
    std::string partial_;
    bool full_ = false;
};

}  // namespace tamzil::drivers
