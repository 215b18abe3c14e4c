#include "Platform/QRCode/QRCode.hpp"

#include <qrencode.h>

#include <climits>
#include <memory>

namespace tamzil::platform {

std::optional<QRCode> QRCode::encode(std::string_view data) {
    if (data.size() > static_cast<std::size_t>(INT_MAX)) return std::nullopt;
    std::unique_ptr<QRcode, decltype(&QRcode_free)> code(
        QRcode_encodeData(static_cast<int>(data.size()), reinterpret_cast<const unsigned char*>(data.data()), 0,
                          QR_ECLEVEL_M),
        &QRcode_free);
    if (!code || code->width <= 0) return std::nullopt;
    const int width = code->width;
    std::vector<bool> modules(static_cast<std::size_t>(width) * static_cast<std::size_t>(width));
    // Bit 0 of each byte is the module's colour; the other bits are encoder notes.
    for (std::size_t i = 0; i < modules.size(); ++i) modules[i] = (code->data[i] & 1) != 0;
    return QRCode(width, std::move(modules));
}

std::vector<unsigned char> QRCode::scaled(int scale) const {
    if (scale <= 0) return {};
    const int side = width_ * scale;
    std::vector<unsigned char> pixels(static_cast<std::size_t>(side) * static_cast<std::size_t>(side));
    for (int y = 0; y < side; ++y)
        for (int x = 0; x < side; ++x)
            pixels[static_cast<std::size_t>(y) * static_cast<std::size_t>(side) + static_cast<std::size_t>(x)] =
                isDark(x / scale, y / scale) ? 0 : 255;
    return pixels;
}

}  // namespace tamzil::platform
