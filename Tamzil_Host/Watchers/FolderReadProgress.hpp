// How far a disk-work step that reads a folder's files got, shared with the step's thread.
#pragma once

#include <cstddef>
#include <mutex>
#include <string>
#include <vector>

namespace tamzil::watchers {

// Guarded by `mutex`. What was done when the step was answered counts, and the caller then sets
// `abandoned` so the step's thread stops; a file begun and not done then is the one that did not answer.
template <class Reading>
struct FolderReadProgress {
    std::mutex mutex;
    bool abandoned = false;
    std::size_t begun = 0;
    std::size_t done = 0;
    std::vector<std::string> paths;  // not changed once the step is handed over
    std::vector<Reading> readings;
};

}  // namespace tamzil::watchers
