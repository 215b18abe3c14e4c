// The tamzil-plist-reader program: one property list read through libplist under limits, so that a hostile list ends only this process.
#include "Platform/Files/WorkspaceFileReader.hpp"
#include "Tamzil_Host/AppBuilds/BinaryPropertyListKeys.hpp"
#include "Tamzil_Host/AppBuilds/PropertyListAnswer.hpp"

#include <plist/plist.h>

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace {

using tamzil::host::PropertyListAnswer;

// libplist builds a copy of every shared object, nests as deep as the list says and can take
// time quadratic in a dictionary's size: memory, CPU time and core files are bounded before the
// list's first byte is read. The host also ends a reader that runs for too long. A limit already
// lower (a shell's ulimit, a service's) is kept: only a privileged process could raise it, and
// the lower one bounds the reader all the more.
bool limitItself() {
    const auto limit = [](int resource, rlim_t soft, rlim_t hard) {
        rlimit current{};
        if (::getrlimit(resource, &current) != 0) return false;
        const rlim_t keptHard = std::min(hard, current.rlim_max);
        const rlimit value{std::min({soft, current.rlim_cur, keptHard}), keptHard};
        return ::setrlimit(resource, &value) == 0;
    };
    return limit(RLIMIT_AS, PropertyListAnswer::addressSpaceLimit, PropertyListAnswer::addressSpaceLimit) &&
           limit(RLIMIT_CPU, PropertyListAnswer::cpuSecondsLimit, PropertyListAnswer::cpuSecondsLimit + 1) &&
           limit(RLIMIT_CORE, 0, 0);
}

// True when no path from the root passes more than PropertyListAnswer::nestingLimit arrays and
// dictionaries, the root included. Walked without recursion: the tree may be as deep as libplist built it.
bool nestedWithinLimit(plist_t root) {
    std::vector<std::pair<plist_t, std::size_t>> pending{{root, 1}};
    while (!pending.empty()) {
        const auto [node, depth] = pending.back();
        pending.pop_back();
        const auto type = plist_get_node_type(node);
        if (type != PLIST_ARRAY && type != PLIST_DICT) continue;
        if (depth > PropertyListAnswer::nestingLimit) return false;
        if (type == PLIST_ARRAY) {
            const auto count = plist_array_get_size(node);
            for (uint32_t i = 0; i < count; ++i) pending.emplace_back(plist_array_get_item(node, i), depth + 1);
            continue;
        }
        // The keys are not asked for: libplist's copy of a key aborts on one that holds a NUL.
        plist_dict_iter iterator = nullptr;
        plist_dict_new_iter(node, &iterator);
        for (;;) {
            plist_t value = nullptr;
            plist_dict_next_item(node, iterator, nullptr, &value);
            if (!value) break;
            pending.emplace_back(value, depth + 1);
        }
        std::free(iterator);
    }
    return true;
}

using EntryNuls = tamzil::host::BinaryPropertyListKeys::EntryNuls;

// A string value by its length. libplist's copy of a string aborts on one that holds a NUL, which
// is no text either: such a value is left out, as a value that is not a string is. The list's own
// bytes tell an ASCII value's NUL, which libplist's length (strlen) stops at.
std::optional<std::string_view> stringValue(plist_t value, bool holdsNul) {
    if (!value || holdsNul || plist_get_node_type(value) != PLIST_STRING) return std::nullopt;
    std::uint64_t length = 0;
    const char* text = plist_get_string_ptr(value, &length);
    if (!text) return std::nullopt;
    const std::string_view bytes(text, static_cast<std::size_t>(length));
    if (bytes.find('\0') != std::string_view::npos) return std::nullopt;
    return bytes;
}

// Which of the top dictionary's keys and values hold a NUL, in order. A binary list says how long
// its strings are; an XML list that holds a NUL byte is no XML and is refused whole (libplist cuts
// such a key at its NUL, making it another key). Nullopt for a list refused.
std::optional<std::vector<EntryNuls>> entriesHoldingNul(std::string_view bytes, plist_t root) {
    if (!plist_is_binary(bytes.data(), static_cast<uint32_t>(bytes.size()))) {
        if (bytes.find('\0') != std::string_view::npos) return std::nullopt;
        return std::vector<EntryNuls>(plist_dict_get_size(root));
    }
    auto holdsNul = tamzil::host::BinaryPropertyListKeys::entriesHoldingNul(bytes);
    // libplist keeps every entry of a binary dictionary, in its order: the flags stand beside its items.
    if (!holdsNul || holdsNul->size() != plist_dict_get_size(root)) return std::nullopt;
    return holdsNul;
}

// The value of the first entry whose key is the one asked for, exactly, and whether it holds a NUL:
// libplist's own look-up compares C strings, so that a key holding a NUL would stand in for the key
// before its NUL.
std::pair<plist_t, bool> valueOfKey(plist_t root, const std::vector<EntryNuls>& holdsNul, const char* key) {
    plist_dict_iter iterator = nullptr;
    plist_dict_new_iter(root, &iterator);
    std::pair<plist_t, bool> found{nullptr, false};
    for (std::size_t entry = 0; !found.first; ++entry) {
        plist_t value = nullptr;
        // The keys are not asked for: libplist's copy of a key aborts on one that holds a NUL.
        plist_dict_next_item(root, iterator, nullptr, &value);
        if (!value || entry >= holdsNul.size()) break;
        if (!holdsNul[entry].key && plist_key_val_compare(plist_dict_item_get_key(value), key) == 0)
            found = {value, holdsNul[entry].value};
    }
    std::free(iterator);
    return found;
}

// The string values of the keys asked for, as PropertyListAnswer writes them; false past its size limit.
bool writeStringValues(plist_t root, const std::vector<EntryNuls>& holdsNul, char* const* keys, int count, std::string& answer) {
    for (int i = 0; i < count; ++i) {
        const auto [value, valueHoldsNul] = valueOfKey(root, holdsNul, keys[i]);
        const auto text = stringValue(value, valueHoldsNul);
        if (!text) continue;
        PropertyListAnswer::append(answer, keys[i], *text);
        if (answer.size() > PropertyListAnswer::sizeLimit) return false;
    }
    return true;
}

bool writeAll(std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t written = ::write(STDOUT_FILENO, bytes.data(), bytes.size());
        if (written < 0) return false;
        bytes.remove_prefix(static_cast<std::size_t>(written));
    }
    return true;
}

}  // namespace

// tamzil-plist-reader -- <file> <key>...: exits 0 with the string values of those top-level keys
// on standard output, or 1 with nothing there when the file is no readable property-list
// dictionary within the limits; 2 for arguments in another form; 4 when it cannot set its
// limits and 5 when it cannot write its answer, which say nothing of the file.
int main(int argc, char** argv) {
    constexpr int notAList = PropertyListAnswer::notAPropertyListStatus;
    if (argc < 4 || std::strcmp(argv[1], "--") != 0) return PropertyListAnswer::refusedArgumentsStatus;
    if (!limitItself()) return PropertyListAnswer::cannotLimitItselfStatus;
    std::string bytes;
    try {
        bytes = tamzil::platform::WorkspaceFileReader::read(argv[2], PropertyListAnswer::fileLimit).bytes;
    } catch (const std::exception&) {
        return notAList;
    }
    plist_t root = nullptr;
    plist_from_memory(bytes.data(), static_cast<uint32_t>(bytes.size()), &root);
    if (!root || plist_get_node_type(root) != PLIST_DICT || !nestedWithinLimit(root)) ::_exit(notAList);
    const auto holdsNul = entriesHoldingNul(bytes, root);
    if (!holdsNul) ::_exit(notAList);
    std::string answer;
    if (!writeStringValues(root, *holdsNul, argv + 3, argc - 3, answer)) ::_exit(notAList);
    if (!writeAll(answer)) ::_exit(PropertyListAnswer::cannotWriteAnswerStatus);
    // The tree is left to the exit: libplist frees it by recursion.
    ::_exit(0);
}
