#pragma once

#include <optional>
#include <string_view>
#include <vector>

namespace tamzil::platform {

// The module matrix of a QR code at error-correction level "M". Drawing it is
// the user interface's job; scaled() gives the pixel grid it draws.
class QRCode {
public:
    // nullopt when the data does not fit a QR code or the encoder fails.
    static std::optional<QRCode> encode(std::string_view data);

    int width() const { return width_; }
    // True for a dark module; x and y count from the top-left corner.
    bool isDark(int x, int y) const { return modules_[static_cast<std::size_t>(y * width_ + x)]; }

    // One byte per pixel (0 dark, 255 light), each module scale by scale pixels,
    // row by row; the image is width() * scale pixels square.
    std::vector<unsigned char> scaled(int scale) const;

private:
    QRCode(int width, std::vector<bool> modules) : width_(width), modules_(std::move(modules)) {}

    int width_;
    std::vector<bool> modules_;
};

}  // namespace tamzil::platform
