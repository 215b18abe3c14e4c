// Which keys and string values of a binary property list's top dictionary hold a NUL, read from the list's own bytes.
#pragma once

#include <optional>
#include <string_view>
#include <vector>

namespace tamzil::host {

// It runs in the property-list reader's own process (`tamzil-plist-reader`), on its one thread, never in the host.
// libplist compares and copies keys as C strings: a key "CFBundleIdentifier\0evil" would stand
// for "CFBundleIdentifier", and its copy aborts; it measures an ASCII string value with strlen, so
// "real\0id" would read as "real". The list's bytes say how long each string is: this reads the
// top object's key strings and its values' markers, in the order libplist keeps them, and nothing else.
class BinaryPropertyListKeys {
public:
    struct EntryNuls {
        bool key = false;
        // False also for a value that is no string.
        bool value = false;
        bool operator==(const EntryNuls&) const = default;
    };
    // One pair of flags per entry of the top dictionary, in order. Nullopt when the bytes are no
    // binary list ("bplist00") whose top object is a dictionary with string keys.
    static std::optional<std::vector<EntryNuls>> entriesHoldingNul(std::string_view list);
};

}  // namespace tamzil::host
