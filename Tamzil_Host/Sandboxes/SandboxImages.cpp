// Image presence, builds and the image_status and image_build methods.
#include "Tamzil_Host/Sandboxes/SandboxImages.hpp"

#include "Platform/Text/BoundedJson.hpp"
#include "Tamzil_Host/BusDispatch/BrokerError.hpp"
#include "Tamzil_Host/Processes/DiskWorkRunner.hpp"
#include "Tamzil_Host/Processes/ProcessRunner.hpp"
#include "Tamzil_Host/Sandboxes/SandboxCandidatePaths.hpp"
#include "Tamzil_Host/Sandboxes/SandboxNaming.hpp"

#include <filesystem>

namespace tamzil::host {

namespace asio = boost::asio;
namespace sandbox = v1::apple_sandbox;
using namespace std::chrono_literals;

namespace {

std::string sandboxImageIdentifier(const ProcessRunnerResult& result) {
    const auto parsed = platform::BoundedJson::parse(result.stdoutText().value_or(""));
    if (!parsed) return {};
    return SandboxNaming::findFirstString(*parsed, {"id", "image_id", "imageID", "digest"}).value_or("");
}

}  // namespace

std::string SandboxImages::imageNameOrDefault(const std::string& name) {
    std::string image = SandboxNaming::trimmed(name);
    if (image.empty()) return defaultImage;
    // The name is a word of the tool's command lines: one read as an option is refused.
    SandboxNaming::refuseOptionLike(image, "image");
    return image;
}

asio::awaitable<std::string> SandboxImages::resolveImageContextDir(std::string requested) const {
    std::vector<std::string> candidates{
        SandboxNaming::trimmed(requested),
        settings_.hostVariable ? settings_.hostVariable(SandboxSettings::imageDirVariable).value_or("") : std::string(),
        (settings_.home / ".tamzil" / "apple-container-sandbox-image").string(),
    };
    const std::shared_ptr<DiskWorkRunner> runner = settings_.diskWork;
    co_return co_await SandboxCandidatePaths::first(*runner, std::move(candidates), SandboxCandidatePaths::Wanted::folder);
}

asio::awaitable<bool> SandboxImages::imageExists(std::string image) const {
    const auto path = co_await tool_.locate();
    if (!path) co_return false;
    auto args = toolArguments("image", "inspect", std::move(image));
    std::string program = *path;
    const auto result = co_await tool_.run(std::move(program), std::move(args), 10s);
    co_return ContainerTool::exitCode(result) == 0;
}

asio::awaitable<SandboxImages::BuildOutcome> SandboxImages::buildImage(std::string image, std::string directory,
                                                                      std::chrono::milliseconds timeout) {
    const auto turn = co_await buildTurn(image);
    auto outcome = co_await buildHoldingTurn(std::move(image), std::move(directory), timeout);
    co_return outcome;
}

asio::awaitable<SandboxImages::BuildOutcome> SandboxImages::buildHoldingTurn(std::string image, std::string directory,
                                                                            std::chrono::milliseconds timeout) const {
    const auto path = co_await tool_.locate();
    if (!path) co_return BuildOutcome{false, ContainerTool::notInstalledText};
    auto args = toolArguments("build", "-t", std::move(image), std::move(directory));
    std::string program = *path;
    const auto result = co_await tool_.run(std::move(program), std::move(args), timeout);
    BuildOutcome outcome;
    const std::string out = ContainerTool::trimmedStdout(result);
    const std::string err = ContainerTool::trimmedStderr(result);
    outcome.output = out.empty() || err.empty() ? out + err : out + "\n" + err;
    outcome.ok = ContainerTool::exitCode(result) == 0 && !result.timedOut;
    co_return outcome;
}

BrokerError SandboxImages::buildFailure(const std::string& image, const std::string& output) {
    return BrokerError::application("container build failed for " + image + ": " + SandboxNaming::tail(output, failureTailLength),
                                    bus::BusErrorCode::internalError);
}

asio::awaitable<sandbox::ImageStatusResponse> SandboxImages::imageStatus(std::string requested) const {
    const std::string image = imageNameOrDefault(requested);
    const auto path = co_await tool_.locate();
    if (!path) throw BrokerError::application(ContainerTool::notInstalledText, bus::BusErrorCode::unavailable);
    auto args = toolArguments("image", "inspect", image);
    std::string program = *path;
    const auto result = co_await tool_.run(std::move(program), std::move(args), 10s);
    sandbox::ImageStatusResponse response;
    response.set_exists(ContainerTool::exitCode(result) == 0);
    response.set_image(image);
    response.set_image_id(sandboxImageIdentifier(result));
    co_return response;
}

asio::awaitable<sandbox::ImageBuildResponse> SandboxImages::imageBuild(sandbox::ImageBuildRequest request) {
    const std::string image = imageNameOrDefault(request.image());
    // The candidates are stat'ed in steps of the runner, not on the loop nor on a shared pool.
    std::string requested = request.context_dir();
    const std::string directory = co_await resolveImageContextDir(std::move(requested));
    if (directory.empty())
        throw BrokerError::application(
            "context_dir is required (or set TAMZIL_APPLE_SANDBOX_IMAGE_DIR / install ~/.tamzil/apple-container-sandbox-image)",
            bus::BusErrorCode::invalidArgument);
    const std::chrono::milliseconds timeout =
        request.timeout_sec() > 0 ? std::chrono::milliseconds(std::chrono::seconds(request.timeout_sec()))
                                  : std::chrono::milliseconds(defaultBuildTimeout);
    // A build of this image under way finishes first; without force its image is then found present.
    const auto turn = co_await buildTurn(image);
    sandbox::ImageBuildResponse response;
    response.set_image(image);
    if (!request.force()) {
        const bool present = co_await imageExists(image);
        if (present) {
            response.set_built(false);
            response.set_output("image " + image + " already present; skipping build (force=false)");
            co_return response;
        }
    }
    const auto outcome = co_await buildHoldingTurn(image, directory, timeout);
    if (!outcome.ok) throw buildFailure(image, outcome.output);
    response.set_built(true);
    response.set_output(outcome.output);
    co_return response;
}

}  // namespace tamzil::host
