// GitignoreGlob: the pattern's automaton and its simulation, every live state advanced together.
#include "Tamzil_Host/Project/GitignoreGlob.hpp"

#include "Platform/Text/UnicodeText.hpp"

#include <algorithm>

namespace tamzil::project {

namespace {

// Ill-formed bytes read as U+FFFD, as they did when ICU compared the texts.
std::u32string globCodePoints(std::string_view text) {
    std::u32string out;
    out.reserve(text.size());
    platform::UnicodeText::forEachCodePoint(text, [&out](int codePoint, std::string_view) {
        out.push_back(codePoint >= 0 ? static_cast<char32_t>(codePoint) : U'\uFFFD');
    });
    return out;
}

}  // namespace

GitignoreGlob::GitignoreGlob(std::string_view pattern, Start start, End end) : start_(start), end_(end) {
    using Accepts = State::Accepts;
    const std::u32string text = globCodePoints(pattern);
    for (std::size_t i = 0; i < text.size(); ++i) {
        const std::size_t here = states_.size();
        const char32_t c = text[i];
        if (c == U'*' && i + 1 < text.size() && text[i + 1] == U'*') {
            ++i;
            if (i + 1 < text.size() && text[i + 1] == U'/') {
                ++i;
                // "**/" spans whole components or nothing: "**/temp" is not "attempt".
                states_.push_back({Accepts::nothing, 0, here + 1, here + 3});
                states_.push_back({Accepts::anything, 0, here + 1, here + 2});
                states_.push_back({Accepts::character, U'/', here + 3, noState});
            } else {
                states_.push_back({Accepts::anything, 0, here, here + 1});
            }
        } else if (c == U'*') {
            states_.push_back({Accepts::nonSlash, 0, here, here + 1});
        } else if (c == U'?') {
            states_.push_back({Accepts::nonSlash, 0, here + 1, noState});
        } else {
            states_.push_back({Accepts::character, c, here + 1, noState});
        }
    }
    states_.push_back({Accepts::nothing, 0, noState, noState});
}

void GitignoreGlob::addClosure(std::vector<char>& active, std::size_t state) const {
    // A loop, not recursion: a long run of stars must not deepen the stack.
    std::vector<std::size_t> pending{state};
    while (!pending.empty()) {
        const std::size_t current = pending.back();
        pending.pop_back();
        if (active[current]) continue;
        active[current] = 1;
        const State& step = states_[current];
        if (step.accepts == State::Accepts::nothing && step.next != noState) pending.push_back(step.next);
        if (step.alternative != noState) pending.push_back(step.alternative);
    }
}

bool GitignoreGlob::acceptsAt(std::u32string_view subject, std::size_t position) const {
    if (end_ == End::pathOrBelow) return position == subject.size() || subject[position] == U'/';
    return position + 1 < subject.size() && subject[position] == U'/';
}

bool GitignoreGlob::search(std::string_view subjectText) const {
    const std::u32string subject = globCodePoints(subjectText);
    const std::size_t accepting = states_.size() - 1;
    std::vector<char> active(states_.size(), 0);
    std::vector<char> following(states_.size(), 0);
    for (std::size_t position = 0;; ++position) {
        const bool startsHere =
            position == 0 || (start_ == Start::componentStart && subject[position - 1] == U'/');
        if (startsHere) addClosure(active, 0);
        if (active[accepting] && acceptsAt(subject, position)) return true;
        if (position == subject.size()) return false;
        const char32_t c = subject[position];
        std::fill(following.begin(), following.end(), 0);
        bool any = false;
        for (std::size_t state = 0; state < accepting; ++state) {
            if (!active[state]) continue;
            const State& step = states_[state];
            const bool consumed = (step.accepts == State::Accepts::character && step.character == c) ||
                                  (step.accepts == State::Accepts::nonSlash && c != U'/') ||
                                  step.accepts == State::Accepts::anything;
            if (!consumed) continue;
            addClosure(following, step.next);
            any = true;
        }
        active.swap(following);
        if (!any && start_ == Start::textStart) return false;
    }
}

}  // namespace tamzil::project
