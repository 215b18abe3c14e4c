// Screenshots in PNG as frames of the screen: 32-bit BGRA rows.
#pragma once

#include "Platform/Simulator/SimulatorFramebufferSource.hpp"

#include <memory>
#include <string>

namespace tamzil::platform {

class SimulatorPngImage {
public:
    // The picture at its own size, or null when the bytes are not a PNG that can be read.
    static std::shared_ptr<const SimulatorPixelBuffer> decode(const std::string& png);
};

}  // namespace tamzil::platform
