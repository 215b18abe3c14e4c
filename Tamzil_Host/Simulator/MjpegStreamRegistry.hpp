// The open MJPEG streams by connection id.
#pragma once

#include "Tamzil_Host/Simulator/MjpegStreamer.hpp"
#include "Tamzil_Host/Simulator/SimulatorRegistry.hpp"

namespace tamzil::host {

// Streams are stopped by the caller, on the family's strand.
class MjpegStreamRegistry : public SimulatorRegistry<MjpegStreamer> {};

}  // namespace tamzil::host
