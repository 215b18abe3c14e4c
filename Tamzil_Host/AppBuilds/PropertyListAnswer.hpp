// What the property-list reader hands the host: its limits, and the string values of the keys asked for as NUL-ended key and value pairs.
#pragma once

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace tamzil::host {

class PropertyListAnswer {
public:
    using Dictionary = std::map<std::string, std::string>;

    // An app's Info.plist is a few KiB; a file past this is not one.
    static constexpr std::size_t fileLimit = 4 * 1'048'576;
    // An app's Info.plist nests a few levels; a list nested deeper is refused whole.
    static constexpr std::size_t nestingLimit = 100;
    // The values of a list within the file limit fit twice over; a larger answer names
    // shared strings again and again and is refused.
    static constexpr std::size_t sizeLimit = 2 * fileLimit;
    // The reader's own limits: a list within the file limit reads in a fraction of either.
    static constexpr unsigned long addressSpaceLimit = 512ul * 1'048'576;
    static constexpr unsigned long cpuSecondsLimit = 2;
    // The reader's exit statuses other than 0: the file is no readable property-list dictionary
    // within the limits, or the arguments are not in the form the reader takes; or the reader
    // itself failed, whatever the file: it could not set its limits, or not write its answer.
    static constexpr int notAPropertyListStatus = 1;
    static constexpr int refusedArgumentsStatus = 2;
    static constexpr int cannotLimitItselfStatus = 4;
    static constexpr int cannotWriteAnswerStatus = 5;

    // Keys are C strings, and the reader hands on no value holding a NUL: neither holds one.
    static void append(std::string& answer, std::string_view key, std::string_view value) {
        answer.append(key);
        answer.push_back('\0');
        answer.append(value);
        answer.push_back('\0');
    }

    // The entries, the first of equal keys kept; nullopt for an answer not made of whole pairs.
    static std::optional<Dictionary> parse(std::string_view answer) {
        Dictionary entries;
        while (!answer.empty()) {
            const auto keyEnd = answer.find('\0');
            if (keyEnd == std::string_view::npos) return std::nullopt;
            const auto valueEnd = answer.find('\0', keyEnd + 1);
            if (valueEnd == std::string_view::npos) return std::nullopt;
            entries.emplace(std::string(answer.substr(0, keyEnd)), std::string(answer.substr(keyEnd + 1, valueEnd - keyEnd - 1)));
            answer.remove_prefix(valueEnd + 1);
        }
        return entries;
    }
};

}  // namespace tamzil::host
