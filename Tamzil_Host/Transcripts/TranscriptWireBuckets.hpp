// A scan result as the transcript_usage reply on the wire.
#pragma once

#include "Tamzil_Host/Transcripts/TranscriptUsageModel.hpp"

#include "tamzil/v1/agent/agent.pb.h"

namespace tamzil::transcripts {

namespace agentpb = ::tamzil::v1::agent;

agentpb::TranscriptUsageResponse makeUsageResponse(const TranscriptScanResult& scan);
agentpb::TranscriptUsageBucket makeUsageBucket(const TranscriptUsageBucket& bucket);
agentpb::TranscriptToolUsageBucket makeToolUsageBucket(const TranscriptToolUsageBucket& bucket);
agentpb::TranscriptCodeChangeBucket makeCodeChangeBucket(const TranscriptCodeChangeBucket& bucket);
agentpb::TranscriptUsageSource makeUsageSource(const TranscriptSourceDiagnostics& source);

agentpb::TranscriptUsageCoverage wireCoverage(TranscriptCoverage coverage);
// The wire value's lower-camel-case name: "unspecified", "notRequested", "complete" or "partial".
std::string coverageLogName(agentpb::TranscriptUsageCoverage coverage);
std::int32_t clampTo32Bits(std::int64_t value);

}  // namespace tamzil::transcripts
