// Build records through protobuf's JSON utilities, replaced atomically.
#include "Tamzil_Host/AppBuilds/BuildRecordFile.hpp"

#include "Tamzil_Host/Processes/DiskWorkRunner.hpp"

#include <google/protobuf/message.h>
#include <google/protobuf/util/json_util.h>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <system_error>

namespace tamzil::host {

namespace {

void writeRecordBytes(const std::filesystem::path& file, const std::string& bytes) {
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) throw std::system_error(errno, std::generic_category(), "cannot write " + file.string());
    std::size_t written = 0;
    while (written < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + written, bytes.size() - written);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            const int error = errno;
            ::close(fd);
            throw std::system_error(error, std::generic_category(), "cannot write " + file.string());
        }
        written += static_cast<std::size_t>(n);
    }
    ::fsync(fd);
    ::close(fd);
}

}  // namespace

void BuildRecordFile::write(const google::protobuf::Message& record, const std::filesystem::path& folder) {
    std::filesystem::create_directories(folder);
    std::string json;
    const auto status = google::protobuf::util::MessageToJsonString(record, &json);
    if (!status.ok()) throw std::runtime_error("cannot encode the build record: " + status.ToString());
    const auto temporary = folder / temporaryName;
    writeRecordBytes(temporary, json);
    // A write the runner wrote off has been answered as failed: it is abandoned before it lands.
    if (!DiskWorkRunner::renewBound()) {
        std::error_code ignored;
        std::filesystem::remove(temporary, ignored);
        throw std::runtime_error("abandoned past its bound: " + (folder / fileName).string());
    }
    std::filesystem::rename(temporary, folder / fileName);
}

bool BuildRecordFile::read(const std::filesystem::path& folder, google::protobuf::Message& record) {
    std::ifstream in(folder / fileName, std::ios::binary);
    if (!in) return false;
    const std::string json((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) return false;
    google::protobuf::util::JsonParseOptions options;
    options.ignore_unknown_fields = true;
    record.Clear();
    return google::protobuf::util::JsonStringToMessage(json, &record, options).ok();
}

bool BuildRecordFile::exists(const std::filesystem::path& folder) {
    std::error_code error;
    return std::filesystem::exists(folder / fileName, error);
}

}  // namespace tamzil::host
