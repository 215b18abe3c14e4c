// The fake xcodebuild: a POSIX shell script; Info.plist goes binary through plistutil when asked, and folders
// can stand where the host writes its next files.
#include "tests/Tamzil_Host/AppBuilds/XcodeFakeTool.hpp"

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>

namespace tamzil::host::testing {

namespace {

constexpr const char* xcodeFakeScript = R"SH(#!/bin/sh
dir=$(cd "$(dirname "$0")" && pwd)
[ -f "$dir/scenario" ] && . "$dir/scenario"
(IFS='|'; printf '%s\n' "$*") >> "$dir/calls.log"
value_after() { want=$1; shift; while [ $# -gt 0 ]; do [ "$1" = "$want" ] && { printf '%s' "$2"; return; }; shift; done; }
# A tool that cannot be started for the runs after this one.
vanish() { [ "$VANISH_AFTER" = "$1" ] && mv "$dir/xcodebuild" "$dir/xcodebuild.away"; }
case "$1" in
-showBuildSettings)
  [ -n "$SETTINGS_STDERR" ] && printf '%s' "$SETTINGS_STDERR" >&2
  [ -n "$SETTINGS_EXIT" ] && exit "$SETTINGS_EXIT"
  [ -n "$SETTINGS_WAIT" ] && while :; do sleep 0.05; done
  if [ -n "$SETTINGS_JSON" ]; then printf '%s' "$SETTINGS_JSON"; else
  printf '%s' '[{"target":"DemoTests","buildSettings":{"PRODUCT_TYPE":"com.apple.product-type.bundle.unit-test","DEVELOPMENT_TEAM":"OTHER"}},{"target":"Demo","buildSettings":{"PRODUCT_TYPE":"com.apple.product-type.application","DEVELOPMENT_TEAM":"TEAM123","N":1}}]'
  fi
  vanish settings
  exit 0 ;;
-exportArchive)
  out=$(value_after -exportPath "$@"); options=$(value_after -exportOptionsPlist "$@")
  cp "$options" "$dir/last-export-options.plist"
  echo "Exporting archive"
  [ -n "$EXPORT_OUTPUT" ] && printf '%s\n' "$EXPORT_OUTPUT"
  [ -n "$EXPORT_EXIT" ] && exit "$EXPORT_EXIT"
  mkdir -p "$out"
  [ -z "$NO_IPA" ] && printf 'ipa-bytes-%s' "${IPA_CONTENT:-1}" > "$out/Demo.ipa"
  # Folders where the host's next files must go: its IPA move, its record write.
  [ -n "$BLOCK_IPA" ] && mkdir -p "$(dirname "$out")/Tamzil.ipa/kept"
  [ -n "$BLOCK_RECORD" ] && mkdir -p "$(dirname "$out")/.build.json.tmp"
  exit 0 ;;
esac
archive=$(value_after -archivePath "$@")
echo "Archiving $archive"
if [ -n "$ARCHIVE_WAIT" ]; then
  trap 'echo "archive terminated"; exit 143' TERM
  touch "$dir/archive-waiting"
  while :; do sleep 0.05; done
fi
if [ -n "$ARCHIVE_GATE" ]; then
  touch "$dir/archive-waiting"
  while [ ! -f "$dir/archive-release" ]; do sleep 0.05; done
fi
if [ -n "$ARCHIVE_HANG" ]; then
  # Survives SIGTERM; a member of its group that does not.
  trap 'echo "archive ignored TERM"; : > "$dir/archive-termed"' TERM
  sleep 60 & echo $! > "$dir/archive-child"
  touch "$dir/archive-waiting"
  while :; do sleep 0.05; done
fi
[ -n "$ARCHIVE_OUTPUT" ] && printf '%s\n' "$ARCHIVE_OUTPUT"
[ -n "$ARCHIVE_EXIT" ] && exit "$ARCHIVE_EXIT"
[ -n "$NO_APP" ] && { mkdir -p "$archive/Products/Applications"; exit 0; }
app="$archive/Products/Applications/Demo.app"
mkdir -p "$app"
cat > "$app/Info.plist" <<PLIST
<?xml version="1.0" encoding="UTF-8"?>
<!DOCTYPE plist PUBLIC "-//Apple//DTD PLIST 1.0//EN" "http://www.apple.com/DTDs/PropertyList-1.0.dtd">
<plist version="1.0"><dict>
<key>CFBundleIdentifier</key><string>${BUNDLE_ID:-com.example.demo}</string>
$([ -z "$NO_VERSION" ] && echo "<key>CFBundleShortVersionString</key><string>${VERSION:-1.2}</string>")
<key>CFBundleVersion</key><string>${BUILD_NUMBER:-7}</string>
</dict></plist>
PLIST
if [ -n "$BINARY_PLIST" ]; then plistutil -i "$app/Info.plist" -o "$app/Info.bin" -f bin && mv "$app/Info.bin" "$app/Info.plist"; fi
[ -z "$NO_PROFILE" ] && echo profile > "$app/embedded.mobileprovision"
if [ -z "$NO_ICONS" ]; then
  head -c 300 /dev/zero > "$app/AppIcon60x60@2x.png"
  head -c 100 /dev/zero > "$app/AppIcon29x29.png"
  head -c 900 /dev/zero > "$app/AppIcon76x76@2x~ipad.png"
  head -c 5000 /dev/zero > "$app/Assets.car"
fi
[ -n "$BLOCK_OPTIONS" ] && mkdir -p "$(dirname "$archive")/.ExportOptions.plist.tmp"
vanish archive
exit 0
)SH";

std::string readXcodeFakeFile(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

}  // namespace

XcodeFakeTool::XcodeFakeTool(std::filesystem::path folder) : folder_(std::move(folder)) {
    std::filesystem::create_directories(folder_);
    const auto program = folder_ / "xcodebuild";
    std::ofstream(program) << xcodeFakeScript;
    std::filesystem::permissions(program, std::filesystem::perms::owner_all);
    ::setenv("TAMZIL_APPLE_TOOLS_DIR", folder_.c_str(), 1);
}

XcodeFakeTool::~XcodeFakeTool() { ::unsetenv("TAMZIL_APPLE_TOOLS_DIR"); }

void XcodeFakeTool::setScenario(const std::string& assignments) const {
    std::filesystem::remove(folder_ / "archive-waiting");
    std::filesystem::remove(folder_ / "archive-release");
    if (std::filesystem::exists(folder_ / "xcodebuild.away")) std::filesystem::rename(folder_ / "xcodebuild.away", folder_ / "xcodebuild");
    std::ofstream(folder_ / "scenario") << assignments << "\n";
}

std::vector<std::string> XcodeFakeTool::calls() const {
    std::vector<std::string> lines;
    std::istringstream in(readXcodeFakeFile(folder_ / "calls.log"));
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

std::string XcodeFakeTool::lastExportOptions() const { return readXcodeFakeFile(folder_ / "last-export-options.plist"); }

bool XcodeFakeTool::archiveWaiting() const { return std::filesystem::exists(folder_ / "archive-waiting"); }

void XcodeFakeTool::releaseArchive() const { std::ofstream(folder_ / "archive-release") << ""; }

int XcodeFakeTool::archiveChild() const { return std::stoi(readXcodeFakeFile(folder_ / "archive-child")); }

void writeXcodeProject(const std::filesystem::path& container, const std::vector<std::string>& sharedSchemes,
                       const std::string& pbxprojText) {
    std::filesystem::create_directories(container / "project.xcworkspace");
    std::filesystem::create_directories(container / "xcshareddata" / "xcschemes");
    for (const auto& scheme : sharedSchemes)
        std::ofstream(container / "xcshareddata" / "xcschemes" / (scheme + ".xcscheme")) << "<Scheme/>";
    std::ofstream(container / "project.pbxproj") << pbxprojText;
}

}  // namespace tamzil::host::testing
