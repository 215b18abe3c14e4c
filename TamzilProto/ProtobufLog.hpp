#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace tamzil::proto {

enum class ProtobufLogLevel { info, warning, error, fatal };

std::string_view toString(ProtobufLogLevel level);

struct ProtobufLogLine {
    ProtobufLogLevel level;
    std::string_view file;
    int line;
    std::string_view message;
};

using ProtobufLogSink = std::function<void(const ProtobufLogLine&)>;

// libprotobuf writes its own diagnostics to standard error unless told otherwise;
// this hook sends them to a sink of ours, so that the host's logger can take them.
class ProtobufLog {
public:
    // An empty sink restores the default, which writes warnings and worse to
    // standard error, one line each, and drops the rest.
    static void setSink(ProtobufLogSink sink);

    // Installs the hook into libprotobuf. Idempotent; runs at start-up and again
    // on every decode, so no libprotobuf line escapes before it.
    static void install();

    // Passes one line on as the hook does: to the innermost capture of this
    // thread, else to the sink.
    static void forward(const ProtobufLogLine& line);

    // While one is alive, libprotobuf's lines from this thread are kept here and do
    // not reach the sink: the decoder reports them in its DecodeError, and a peer
    // sending bad payloads must not be able to flood the log.
    class Capture {
    public:
        Capture();
        ~Capture();
        Capture(const Capture&) = delete;
        Capture& operator=(const Capture&) = delete;

        // The collected messages joined by "; ".
        std::string text() const;

    private:
        friend class ProtobufLog;
        Capture* outer_;
        std::vector<std::string> lines_;
    };
};

}  // namespace tamzil::proto
