// Which keys of a binary property list's top dictionary hold a NUL, read from the list's own bytes.
#pragma once

#include <optional>
#include <string_view>
#include <vector>

namespace tamzil::host {

// It runs in the property-list reader's own process (`tamzil-plist-reader`), on its one thread, never in the host.
// libplist compares and copies keys as C strings: a key "CFBundleIdentifier\0evil" would stand
// for "CFBundleIdentifier", and its copy aborts. The list's bytes say how long each key is: this
// reads the top object's key strings, in the order libplist keeps them, and nothing else.
class BinaryPropertyListKeys {
public:
    // One flag per entry of the top dictionary, in order: whether its key holds a NUL. Nullopt when
    // the bytes are no binary list ("bplist00") whose top object is a dictionary with string keys.
    static std::optional<std::vector<bool>> keysHoldingNul(std::string_view list);
};

}  // namespace tamzil::host
