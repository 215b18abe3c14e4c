#include "TamzilProto/ProtobufLog.hpp"

#include <google/protobuf/stubs/logging.h>

#include <iostream>
#include <memory>
#include <mutex>

namespace tamzil::proto {

namespace {

thread_local ProtobufLog::Capture* currentCapture = nullptr;
// A sink that itself makes libprotobuf log must not loop back into itself.
thread_local bool insideSink = false;

std::mutex sinkMutex;
std::shared_ptr<const ProtobufLogSink> currentSink;

void writeToStandardError(const ProtobufLogLine& line) {
    if (line.level == ProtobufLogLevel::info) return;
    std::cerr << "protobuf " << toString(line.level) << ": " << line.message << " [" << line.file << ":" << line.line
              << "]\n";
}

ProtobufLogLevel levelOf(google::protobuf::LogLevel level) {
    switch (level) {
    case google::protobuf::LOGLEVEL_INFO: return ProtobufLogLevel::info;
    case google::protobuf::LOGLEVEL_WARNING: return ProtobufLogLevel::warning;
    case google::protobuf::LOGLEVEL_ERROR: return ProtobufLogLevel::error;
    case google::protobuf::LOGLEVEL_FATAL: return ProtobufLogLevel::fatal;
    }
    return ProtobufLogLevel::error;
}

void handleLibraryLine(google::protobuf::LogLevel level, const char* file, int line, const std::string& message) {
    ProtobufLogLine entry{levelOf(level), file != nullptr ? file : "", line, message};
    ProtobufLog::forward(entry);
}

// Hooks libprotobuf before main runs, ahead of any decode.
const bool installedAtStartUp = (ProtobufLog::install(), true);

}  // namespace

std::string_view toString(ProtobufLogLevel level) {
    switch (level) {
    case ProtobufLogLevel::info: return "info";
    case ProtobufLogLevel::warning: return "warning";
    case ProtobufLogLevel::error: return "error";
    case ProtobufLogLevel::fatal: return "fatal";
    }
    return "error";
}

void ProtobufLog::setSink(ProtobufLogSink sink) {
    install();
    auto shared = sink ? std::make_shared<const ProtobufLogSink>(std::move(sink)) : nullptr;
    std::lock_guard lock(sinkMutex);
    currentSink = std::move(shared);
}

void ProtobufLog::install() {
    // libprotobuf's SetLogHandler is not thread-safe: set it exactly once.
    static const bool installed = (google::protobuf::SetLogHandler(&handleLibraryLine), true);
    (void)installed;
    (void)installedAtStartUp;
}

void ProtobufLog::forward(const ProtobufLogLine& line) {
    if (currentCapture != nullptr) {
        currentCapture->lines_.emplace_back(line.message);
        return;
    }
    if (insideSink) return;
    std::shared_ptr<const ProtobufLogSink> sink;
    {
        std::lock_guard lock(sinkMutex);
        sink = currentSink;
    }
    insideSink = true;
    try {
        if (sink) (*sink)(line);
        else writeToStandardError(line);
    } catch (const std::exception& error) {
        // A failing sink must not unwind into libprotobuf.
        std::cerr << "protobuf log sink failed: " << error.what() << "\n";
    } catch (...) {
        std::cerr << "protobuf log sink failed\n";
    }
    insideSink = false;
}

ProtobufLog::Capture::Capture() : outer_(currentCapture) { currentCapture = this; }

ProtobufLog::Capture::~Capture() { currentCapture = outer_; }

std::string ProtobufLog::Capture::text() const {
    std::string joined;
    for (const auto& line : lines_) {
        if (!joined.empty()) joined += "; ";
        joined += line;
    }
    return joined;
}

}  // namespace tamzil::proto
