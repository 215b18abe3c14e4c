// The event messages both build platforms send, formed once for their Xcode and Android types.
#pragma once

#include "Tamzil_Host/AppBuilds/BuildFolders.hpp"

#include <cstdint>
#include <string>
#include <utility>

namespace tamzil::host {

// A log event of one chunk: LogEvent is tamzil.v1.xcode.BuildLogEvent or its Android twin.
template <class LogEvent>
std::string buildLogEventBytes(const std::string& buildId, std::int64_t seq, std::string chunk, int phase) {
    LogEvent event;
    event.set_build_id(buildId);
    event.set_seq(seq);
    event.set_chunk(std::move(chunk));
    event.set_phase(static_cast<decltype(event.phase())>(phase));
    return event.SerializeAsString();
}

// The status event of a finished build, copied from its record.
template <class StatusEvent, class Record>
std::string buildStatusEventBytes(const Record& build) {
    StatusEvent event;
    event.set_build_id(build.build_id());
    event.set_status(build.status());
    event.set_error_code(build.error_code());
    event.set_error_message(build.error_message());
    return event.SerializeAsString();
}

// The index event of a record as it stands after the change.
template <class IndexEvent, class Record>
std::string buildIndexEventBytes(Record build, typename IndexEvent::Change change) {
    IndexEvent event;
    event.set_build_id(build.build_id());
    event.set_revision(build.revision());
    event.set_updated_at_ms(BuildFolders::nowMs());
    event.set_change(change);
    *event.mutable_build() = std::move(build);
    return event.SerializeAsString();
}

}  // namespace tamzil::host
