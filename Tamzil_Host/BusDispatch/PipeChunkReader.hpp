// One read of whatever a child-process pipe holds, for the stream producers.
#pragma once

#include <optional>
#include <string>

namespace tamzil::host {

inline constexpr std::size_t pipeChunkSize = 65'536;

// Reads once, up to pipeChunkSize bytes. nullopt means the pipe is finished: a
// closed (negative) descriptor, end of file or a read error. An interrupted read
// is retried; a non-blocking pipe with nothing ready gives an empty chunk, so the
// caller waits for readability again rather than ending the stream.
std::optional<std::string> readAvailableChunk(int fileDescriptor);

}  // namespace tamzil::host
