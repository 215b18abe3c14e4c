// The gradlew fixture: a POSIX shell script run as /bin/sh gradlew <task> --console=plain.
#include "tests/Tamzil_Host/AppBuilds/AndroidFakeProject.hpp"

#include <fstream>
#include <iterator>
#include <sstream>
#include <string>

namespace tamzil::host::testing {

namespace {

// The task ":a:b:assembleFreeDebug" writes a/b/build/outputs/apk/<variant>/output-metadata.json.
constexpr const char* androidFakeWrapper = R"SH(dir=$(cd "$(dirname "$0")" && pwd)
[ -f "$dir/gradle-scenario" ] && . "$dir/gradle-scenario"
(IFS='|'; printf '%s\n' "$*") >> "$dir/gradle-calls.log"
# Before the slower steps below, so a short time limit finds the trap in place.
if [ -n "$GRADLE_HANG" ]; then
  # Survives SIGTERM; a member of its group that does not.
  trap 'echo "gradle ignored TERM"; : > "$dir/gradle-termed"' TERM
  sleep 60 & echo $! > "$dir/gradle-child"
  touch "$dir/gradle-waiting"
  while :; do sleep 0.05; done
fi
task=$1
module=$(printf '%s' "${task%:assemble*}" | sed 's/^://; s/:/\//g')
variant=${task##*:assemble}
lower=$(printf '%s' "$variant" | sed 's/^\(.\)/\L\1/')
echo "> Task $task"
if [ -n "$GRADLE_WAIT" ]; then
  trap 'echo "gradle terminated"; exit 143' TERM
  touch "$dir/gradle-waiting"
  while :; do sleep 0.05; done
fi
if [ -n "$GRADLE_GATE" ]; then
  touch "$dir/gradle-waiting"
  while [ ! -f "$dir/gradle-release" ]; do sleep 0.05; done
  echo "gradle released"
fi
[ -n "$GRADLE_OUTPUT" ] && printf '%s\n' "$GRADLE_OUTPUT"
[ -n "$GRADLE_EXIT" ] && exit "$GRADLE_EXIT"
out="$dir/$module/build/outputs/apk/$lower"
mkdir -p "$out"
code=${VERSION_CODE:-17}
if [ -n "$METADATA" ]; then printf '%s' "$METADATA" > "$out/output-metadata.json"; else
cat > "$out/output-metadata.json" <<JSON
{"version":3,"applicationId":"${PACKAGE:-com.example.shop}","variantName":"$variant","elements":[
 {"type":"ONE_OF_MANY","outputFile":"app-x86-$lower.apk","versionCode":$code,"versionName":"1.4.0"},
 {"type":"ONE_OF_MANY","outputFile":"app-arm64-$lower.apk","versionCode":99,"versionName":"9.9"}]}
JSON
fi
printf 'apk-x86-%s' "${APK_CONTENT:-1}" > "$out/app-x86-$lower.apk"
printf 'apk-arm64' > "$out/app-arm64-$lower.apk"
# A large APK (sparse until copied) makes the collection take a while.
[ -n "$APK_SIZE" ] && truncate -s "$APK_SIZE" "$out/app-x86-$lower.apk"
echo "BUILD SUCCESSFUL"
exit 0
)SH";

std::string readAndroidFakeFile(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

}  // namespace

void AndroidFakeProject::writeFile(const std::filesystem::path& file, const std::string& text) {
    std::filesystem::create_directories(file.parent_path());
    std::ofstream(file) << text;
}

AndroidFakeProject::AndroidFakeProject(std::filesystem::path root, const std::string& settingsText,
                                       const std::vector<std::string>& applicationModules, bool kotlinSettings)
    : root_(std::move(root)) {
    writeFile(root_ / (kotlinSettings ? "settings.gradle.kts" : "settings.gradle"), settingsText);
    for (const auto& module : applicationModules)
        writeFile(root_ / module / "build.gradle.kts", "plugins { id(\"com.android.application\") }\n");
    writeFile(root_ / "gradlew", androidFakeWrapper);
}

void AndroidFakeProject::setScenario(const std::string& assignments) const {
    std::filesystem::remove(root_ / "gradle-waiting");
    writeFile(root_ / "gradle-scenario", assignments + "\n");
}

std::vector<std::string> AndroidFakeProject::calls() const {
    std::vector<std::string> lines;
    std::istringstream in(readAndroidFakeFile(root_ / "gradle-calls.log"));
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

bool AndroidFakeProject::waiting() const { return std::filesystem::exists(root_ / "gradle-waiting"); }

void AndroidFakeProject::release() const { writeFile(root_ / "gradle-release", ""); }

int AndroidFakeProject::waitingChild() const { return std::stoi(readAndroidFakeFile(root_ / "gradle-child")); }

}  // namespace tamzil::host::testing
