// OtaHandler: the build looked up without staging folders, the token checked against the IPA, then the answer by file name.
#include "Tamzil_Host/AppBuilds/OtaHandler.hpp"

#include "Tamzil_Host/AppBuilds/BuildFolders.hpp"
#include "Tamzil_Host/AppBuilds/BuildRecordScan.hpp"
#include "Tamzil_Host/AppBuilds/InstallTarget.hpp"
#include "Tamzil_Host/AppBuilds/InstallTokenCheck.hpp"
#include "Tamzil_Host/AppBuilds/PropertyListText.hpp"
#include "Tamzil_Host/AppBuilds/XcodeInstallLinks.hpp"
#include "Tamzil_Host/AppBuilds/XcodeService.hpp"
#include "Tamzil_Host/Identity/InstallArtifactToken.hpp"
#include "Platform/Files/WorkspaceFileReader.hpp"

namespace tamzil::host {

namespace asio = boost::asio;

namespace {

// App icons are small; a file past this is not one.
constexpr std::size_t otaIconLimit = 16 * 1'048'576;

std::vector<std::string> otaHeaderLines(const char* contentType) {
    return {std::string("content-type: ") + contentType, "cache-control: no-store, private"};
}

std::string otaTitle(const std::string& bundleId) {
    std::string last;
    std::size_t start = 0;
    while (start <= bundleId.size()) {
        const auto dot = bundleId.find('.', start);
        const auto piece = bundleId.substr(start, dot == std::string::npos ? std::string::npos : dot - start);
        if (!piece.empty()) last = piece;
        if (dot == std::string::npos) break;
        start = dot + 1;
    }
    return last.empty() ? std::string("App") : last;
}

InstallAnswer otaFileAnswer(const std::filesystem::path& build, const std::string& name, const std::optional<std::string>& range) {
    const auto ipa = build / XcodeInstallLinks::ipaName;
    const auto size = identity::artifactFileSize(ipa);
    if (!size) return InstallTokenCheck::error(404, "IPA not found");
    const auto plan = identity::byteRangeResponse(range, *size, "application/octet-stream");
    (void)name;
    return InstallFileAnswer{static_cast<unsigned>(plan.status), plan.headerLines, ipa, plan.offset, plan.length};
}

InstallAnswer otaIconAnswer(const std::filesystem::path& build, const std::string& name) {
    try {
        auto bytes = platform::WorkspaceFileReader::read((build / name).string(), otaIconLimit,
                                                         platform::WorkspaceFileReader::Links::refuse)
                         .bytes;
        return InstallBufferedAnswer{200, otaHeaderLines("image/png"), std::move(bytes)};
    } catch (const std::exception&) {
        return InstallTokenCheck::error(404, "Icon not found");
    }
}

// What a request for the file gets when its disk does not show it.
InstallAnswer otaMissing(const std::string& name) {
    if (name == XcodeInstallLinks::ipaName) return InstallTokenCheck::error(404, "IPA not found");
    if (name.rfind("icon-", 0) == 0) return InstallTokenCheck::error(404, "Icon not found");
    return InstallTokenCheck::error(404, "Not found");
}

// The answer for an authorized request, by file name.
InstallAnswer otaAnswerFor(const std::string& name, const std::filesystem::path& folder, const v1::xcode::Build& record,
                           const std::string& buildId, const std::string& relayHostAfterSlug,
                           const std::optional<std::string>& token, const std::optional<std::string>& range) {
    if (name == "manifest.plist")
        return InstallBufferedAnswer{200, otaHeaderLines("text/xml"),
                                     OtaHandler::manifestPlist(record, buildId, "ota-" + relayHostAfterSlug, token.value_or(""))};
    if (name == XcodeInstallLinks::ipaName) return otaFileAnswer(folder, name, range);
    if (name.rfind("icon-", 0) == 0) return otaIconAnswer(folder, name);
    return InstallTokenCheck::error(404, "Not found");
}

}  // namespace

std::string OtaHandler::manifestPlist(const v1::xcode::Build& build, const std::string& buildId,
                                      const std::string& relayHost, const std::string& token) {
    const std::string base = "https://" + relayHost + "/ota/" + buildId;
    const std::string query = "?token=" + token;
    const auto value = [](const std::string& text) { return PropertyListText::escaped(text); };
    const std::string version = build.build_number().empty() ? build.version() : build.build_number();
    std::string text = PropertyListText::header;
    text += "<dict>\n  <key>items</key>\n  <array>\n    <dict>\n      <key>assets</key>\n      <array>\n";
    const auto asset = [&](const char* kind, const std::string& url) {
        text += "        <dict>\n          <key>kind</key><string>";
        text += kind;
        text += "</string>\n          <key>url</key><string>" + value(url) + "</string>\n        </dict>\n";
    };
    asset("software-package", base + "/Tamzil.ipa" + query);
    asset("display-image", base + "/icon-57.png" + query);
    asset("full-size-image", base + "/icon-512.png" + query);
    text += "      </array>\n      <key>metadata</key>\n      <dict>\n";
    text += "        <key>bundle-identifier</key><string>" + value(build.bundle_id()) + "</string>\n";
    text += "        <!-- CFBundleVersion (per-build, increasing) — not the marketing\n";
    text += "             string — so installd always sees a newer build and replaces\n";
    text += "             the installed app instead of skipping as \"already installed\". -->\n";
    text += "        <key>bundle-version</key><string>" + value(version) + "</string>\n";
    text += "        <key>kind</key><string>software</string>\n";
    text += "        <key>title</key><string>" + value(otaTitle(build.bundle_id())) + "</string>\n";
    text += "      </dict>\n    </dict>\n  </array>\n</dict>\n</plist>";
    return text;
}

asio::awaitable<std::optional<InstallAnswer>> OtaHandler::handle(Context context, std::string target,
                                                                std::optional<std::string> range) {
    static constexpr std::string_view prefix = "/ota/";
    if (target.rfind(prefix, 0) != 0) co_return std::nullopt;
    const InstallTarget split = InstallTarget::split(target);
    const auto pieces = InstallTarget::pieces(split.path, prefix);
    if (pieces.size() < 2) co_return InstallTokenCheck::error(404, "Not found");
    const std::string& buildId = pieces[0];
    const std::string& name = pieces[1];
    // The build's folder and record are read in a bounded step of the runner, not on the loop;
    // a state folder that does not answer shows no build.
    using Found = std::pair<std::optional<std::filesystem::path>, std::optional<v1::xcode::Build>>;
    auto locate = [service = context.service, buildId] {
        Found found;
        found.first = service->store().locateFinishedBuildDirectory(buildId);
        if (found.first) found.second = XcodeBuildStore::readBuildRecord(*found.first);
        return found;
    };
    const auto& deps = context.service->dependencies();
    const auto builds = context.service->store().buildsRoot().string();
    const DiskStep lookUp{builds, builds, buildRecordsBound, true};
    Found found;
    try {
        found = co_await deps.diskWork->run(lookUp, std::move(locate));
    } catch (const std::exception&) {
        found = Found();
    }
    auto& [folder, record] = found;
    if (!record || record->status() != v1::xcode::BUILD_STATUS_SUCCESS)
        co_return InstallTokenCheck::error(404, "Build not found or not ready");
    std::string user;
    if (context.signedInUser) user = context.signedInUser();
    if (user.empty()) co_return InstallTokenCheck::error(403, InstallTokenCheck::notAuthorized);
    const std::string hostId = deps.hostDeviceId;
    const std::filesystem::path ipa = *folder / XcodeInstallLinks::ipaName;
    std::optional<InstallAnswer> refused;
    try {
        refused = co_await InstallTokenCheck::verify(*deps.diskWork, deps.tokens, split.token, buildId, user, hostId, ipa);
    } catch (const std::exception&) {
        // The IPA's disk did not answer: as for a file it does not show.
        refused = otaMissing(XcodeInstallLinks::ipaName);
    }
    if (refused) co_return refused;
    // The answer measures or reads the artifact: a bounded step of the runner too.
    auto answer = [name, folder = *folder, record = *record, buildId, relay = hostId + "." + context.relayDomain,
                   token = split.token, range = std::move(range)] {
        return otaAnswerFor(name, folder, record, buildId, relay, token, range);
    };
    // The manifest, and a name that is no artifact's, are answered without the disk.
    const bool readsDisk = name == XcodeInstallLinks::ipaName || name.rfind("icon-", 0) == 0;
    if (!readsDisk) co_return answer();
    const auto file = (*folder / name).string();
    const DiskStep measure{file, file, buildRecordsBound};
    InstallAnswer served = otaMissing(name);
    try {
        served = co_await deps.diskWork->run(measure, std::move(answer));
    } catch (const std::exception&) {
        // The disk did not answer: as for a file it does not show.
    }
    co_return served;
}

}  // namespace tamzil::host
