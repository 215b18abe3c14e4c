// SimulatorFakeTools: one shell script serves every program name through links to it.
#include "tests/Tamzil_Host/Simulator/SimulatorFakeTools.hpp"

#include <png.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

namespace tamzil::testing {

namespace {

constexpr const char* simulatorFakeScript = R"SH(#!/bin/bash
dir="$(cd "$(dirname "$0")" && pwd)"
name="$(basename "$0")"
( IFS='|'; printf '%s\n' "$name|$*" ) >> "$dir/calls.log"
if [ "$name" = osascript ] || [ "$name" = pbcopy ]; then cat >> "$dir/$name.input"; fi
if [ "$name" = xcode-select ]; then echo "/Applications/Xcode.app/Contents/Developer"; exit 0; fi
[ "$name" = xcrun ] || exit 0
case "$1 $2" in
  "simctl list")
    n=$(( $(cat "$dir/list.count" 2>/dev/null || echo 0) + 1 )); echo $n > "$dir/list.count"
    if [ -f "$dir/list.$n.json" ]; then cat "$dir/list.$n.json"; elif [ -f "$dir/list.json" ]; then cat "$dir/list.json"; else echo "no devices" >&2; exit 2; fi ;;
  "simctl io")
    if [ "$4" = screenshot ]; then cat "$dir/screenshot.png" 2>/dev/null || exit 1
    else cat "$dir/enumerate.$3" 2>/dev/null || exit 1; fi ;;
  "simctl boot") if [ -f "$dir/boot.$3" ]; then cat "$dir/boot.$3" >&2; exit 149; fi ;;
  "simctl ui") if [ $# -eq 4 ]; then cat "$dir/appearance" 2>/dev/null; fi ;;
  "simctl pbcopy") cat >> "$dir/pbcopy.input" ;;
  "simctl status_bar") if [ -p "$dir/status_bar.hold" ]; then read -r _ < "$dir/status_bar.hold"; fi ;;
esac
exit 0
)SH";

}  // namespace

SimulatorFakeTools::SimulatorFakeTools() {
    if (const char* old = std::getenv("TAMZIL_APPLE_TOOLS_DIR")) {
        previous_ = old;
        hadPrevious_ = true;
    }
    write("fake-tool", simulatorFakeScript);
    std::filesystem::permissions(folder() / "fake-tool", std::filesystem::perms::owner_all);
    for (const char* name : {"xcrun", "open", "defaults", "osascript", "xcode-select"})
        std::filesystem::create_symlink(folder() / "fake-tool", folder() / name);
    ::setenv("TAMZIL_APPLE_TOOLS_DIR", folder().c_str(), 1);
}

SimulatorFakeTools::~SimulatorFakeTools() {
    if (statusBarHold_ >= 0) ::close(statusBarHold_);
    if (hadPrevious_)
        ::setenv("TAMZIL_APPLE_TOOLS_DIR", previous_.c_str(), 1);
    else
        ::unsetenv("TAMZIL_APPLE_TOOLS_DIR");
}

void SimulatorFakeTools::write(const std::string& name, const std::string& text) const {
    const auto temporary = folder() / (name + ".tmp");
    std::ofstream(temporary, std::ios::binary) << text;
    std::filesystem::rename(temporary, folder() / name);
}

void SimulatorFakeTools::setListing(const std::string& json, int listingNumber) {
    write(listingNumber == 0 ? "list.json" : "list." + std::to_string(listingNumber) + ".json", json);
}

void SimulatorFakeTools::setEnumerate(const std::string& udid, const std::string& text) { write("enumerate." + udid, text); }

void SimulatorFakeTools::setBootRefusal(const std::string& udid, const std::string& stderrText) {
    write("boot." + udid, stderrText);
}

void SimulatorFakeTools::setAppearance(const std::string& text) { write("appearance", text); }

void SimulatorFakeTools::setScreenshot(int width, int height) {
    std::vector<std::uint8_t> pixels(static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 4, 0x80);
    png_image image;
    std::memset(&image, 0, sizeof image);
    image.version = PNG_IMAGE_VERSION;
    image.width = static_cast<png_uint_32>(width);
    image.height = static_cast<png_uint_32>(height);
    image.format = PNG_FORMAT_BGRA;
    png_alloc_size_t size = 0;
    png_image_write_to_memory(&image, nullptr, &size, 0, pixels.data(), width * 4, nullptr);
    std::string png(size, '\0');
    png_image_write_to_memory(&image, png.data(), &size, 0, pixels.data(), width * 4, nullptr);
    png.resize(size);
    write("screenshot.png", png);
}

void SimulatorFakeTools::holdStatusBar() {
    if (statusBarHold_ >= 0) return;
    const auto fifo = folder() / "status_bar.hold";
    if (::mkfifo(fifo.c_str(), 0600) != 0) throw std::runtime_error("mkfifo failed");
    statusBarHold_ = ::open(fifo.c_str(), O_RDWR | O_CLOEXEC);
    if (statusBarHold_ < 0) throw std::runtime_error("the status bar FIFO could not be opened");
}

void SimulatorFakeTools::releaseStatusBar() {
    if (statusBarHold_ < 0 || ::write(statusBarHold_, "\n", 1) != 1)
        throw std::runtime_error("the status bar hold could not be released");
}

std::vector<std::string> SimulatorFakeTools::calls() const {
    std::ifstream log(folder() / "calls.log");
    std::vector<std::string> lines;
    for (std::string line; std::getline(log, line);) lines.push_back(line);
    return lines;
}

std::string SimulatorFakeTools::input(const std::string& program) const {
    std::ifstream file(folder() / (program + ".input"), std::ios::binary);
    std::ostringstream text;
    text << file.rdbuf();
    return text.str();
}

std::string simctlDevice(const std::string& name, const std::string& udid, const std::string& state) {
    return R"({"name":")" + name + R"(","udid":")" + udid + R"(","state":")" + state + R"("})";
}

}  // namespace tamzil::testing
