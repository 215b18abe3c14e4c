// The tamzil-plist-reader program: one property list read through libplist under limits, so that a hostile list ends only this process.
#include "Platform/Files/WorkspaceFileReader.hpp"
#include "Tamzil_Host/AppBuilds/PropertyListAnswer.hpp"

#include <plist/plist.h>

#include <sys/resource.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace {

using tamzil::host::PropertyListAnswer;

// libplist builds a copy of every shared object, nests as deep as the list says and can take
// time quadratic in a dictionary's size: memory, CPU time and core files are bounded before the
// list's first byte is read. The host also ends a reader that runs for too long.
bool limitItself() {
    const auto limit = [](int resource, rlim_t soft, rlim_t hard) {
        const rlimit value{soft, hard};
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
        plist_dict_iter iterator = nullptr;
        plist_dict_new_iter(node, &iterator);
        for (;;) {
            char* key = nullptr;
            plist_t value = nullptr;
            plist_dict_next_item(node, iterator, &key, &value);
            if (!key) break;
            std::free(key);
            if (value) pending.emplace_back(value, depth + 1);
        }
        std::free(iterator);
    }
    return true;
}

// The string values of the keys asked for, as PropertyListAnswer writes them; false past its size limit.
bool writeStringValues(plist_t root, char* const* keys, int count, std::string& answer) {
    for (int i = 0; i < count; ++i) {
        const plist_t value = plist_dict_get_item(root, keys[i]);
        if (!value || plist_get_node_type(value) != PLIST_STRING) continue;
        char* text = nullptr;
        plist_get_string_val(value, &text);
        if (text) PropertyListAnswer::append(answer, keys[i], text);
        std::free(text);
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
// dictionary within the limits; 2 for arguments in another form.
int main(int argc, char** argv) {
    constexpr int notAList = PropertyListAnswer::notAPropertyListStatus;
    if (argc < 4 || std::strcmp(argv[1], "--") != 0) return PropertyListAnswer::refusedArgumentsStatus;
    if (!limitItself()) return notAList;
    std::string bytes;
    try {
        bytes = tamzil::platform::WorkspaceFileReader::read(argv[2], PropertyListAnswer::fileLimit).bytes;
    } catch (const std::exception&) {
        return notAList;
    }
    plist_t root = nullptr;
    plist_from_memory(bytes.data(), static_cast<uint32_t>(bytes.size()), &root);
    if (!root || plist_get_node_type(root) != PLIST_DICT || !nestedWithinLimit(root)) ::_exit(notAList);
    std::string answer;
    if (!writeStringValues(root, argv + 3, argc - 3, answer) || !writeAll(answer)) ::_exit(notAList);
    // The tree is left to the exit: libplist frees it by recursion.
    ::_exit(0);
}
