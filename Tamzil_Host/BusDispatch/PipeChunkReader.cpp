// readAvailableChunk over read(2).
#include "Tamzil_Host/BusDispatch/PipeChunkReader.hpp"

#include <cerrno>
#include <unistd.h>

namespace tamzil::host {

std::optional<std::string> readAvailableChunk(int fileDescriptor) {
    if (fileDescriptor < 0) return std::nullopt;
    std::string chunk(pipeChunkSize, '\0');
    for (;;) {
        const ssize_t count = ::read(fileDescriptor, chunk.data(), chunk.size());
        if (count > 0) {
            chunk.resize(static_cast<std::size_t>(count));
            return chunk;
        }
        if (count == 0) return std::nullopt;
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) return std::string();
        return std::nullopt;
    }
}

}  // namespace tamzil::host
