// GitignoreGlob: one compiled gitignore pattern, matched in time linear in the subject.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace tamzil::project {

// A gitignore pattern run as a small automaton over the subject's code points,
// so no pattern from a workspace can make a match backtrack. Every code point,
// line breaks included, is an ordinary character. Immutable.
class GitignoreGlob {
public:
    enum class Start { textStart, componentStart };
    enum class End { pathOrBelow, strictlyBelow };

    // The pattern's text after its leading "/" is taken off (UTF-8).
    GitignoreGlob(std::string_view pattern, Start start, End end);

    // True when a match occurs in the subject.
    bool search(std::string_view subject) const;

private:
    struct State {
        enum class Accepts : unsigned char { character, nonSlash, anything, nothing };
        Accepts accepts = Accepts::nothing;
        char32_t character = 0;
        std::size_t next = 0;                 // after a consumed character, or the first way on
        std::size_t alternative = noState;    // another way on without consuming
    };
    static constexpr std::size_t noState = static_cast<std::size_t>(-1);

    void addClosure(std::vector<char>& active, std::size_t state) const;
    bool acceptsAt(std::u32string_view subject, std::size_t position) const;

    std::vector<State> states_;  // the last index is the accepting state
    Start start_;
    End end_;
};

}  // namespace tamzil::project
