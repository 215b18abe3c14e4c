// SimulatorPngImage: libpng's simplified interface, in memory.
#include "Platform/Simulator/SimulatorPngImage.hpp"

#include <png.h>

#include <cstring>

namespace tamzil::platform {

std::shared_ptr<const SimulatorPixelBuffer> SimulatorPngImage::decode(const std::string& png) {
    png_image image;
    std::memset(&image, 0, sizeof image);
    image.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_memory(&image, png.data(), png.size())) return nullptr;
    image.format = PNG_FORMAT_BGRA;
    auto frame = std::make_shared<SimulatorPixelBuffer>();
    frame->width = static_cast<int>(image.width);
    frame->height = static_cast<int>(image.height);
    frame->stride = frame->width * 4;
    frame->bgra.resize(PNG_IMAGE_SIZE(image));
    if (!png_image_finish_read(&image, nullptr, frame->bgra.data(), frame->stride, nullptr)) {
        png_image_free(&image);
        return nullptr;
    }
    return frame;
}

}  // namespace tamzil::platform
