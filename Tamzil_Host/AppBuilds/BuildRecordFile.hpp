// A build's record on disk: one message as proto3 JSON in the build folder's build.json.
#pragma once

#include <filesystem>

namespace google::protobuf {
class Message;
}

namespace tamzil::host {

class BuildRecordFile {
public:
    static constexpr const char* fileName = "build.json";
    static constexpr const char* temporaryName = ".build.json.tmp";

    // Creates the folder, writes the JSON to the temporary file and renames it over
    // build.json, so a reader sees the old or the new record. Throws on any failure.
    static void write(const google::protobuf::Message& record, const std::filesystem::path& folder);
    // False when the file is missing, unreadable or not a record; unknown keys are
    // ignored so that a newer host's records still read.
    static bool read(const std::filesystem::path& folder, google::protobuf::Message& record);
    static bool exists(const std::filesystem::path& folder);
};

}  // namespace tamzil::host
