// The sandbox image: its default name, where its build context lies, whether the tool has it, and building it.
#pragma once

#include "Tamzil_Host/BusDispatch/BrokerError.hpp"
#include "Tamzil_Host/Sandboxes/ContainerTool.hpp"
#include "Tamzil_Host/Sandboxes/SandboxKeyedTurns.hpp"
#include "tamzil/v1/apple_sandbox/apple_sandbox.pb.h"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <string>

namespace tamzil::host {

class SandboxImages {
public:
    static constexpr const char* defaultImage = "tamzil-sandbox";
    static constexpr std::chrono::seconds defaultBuildTimeout{600};
    static constexpr std::size_t failureTailLength = 800;

    struct BuildOutcome {
        bool ok = false;
        std::string output;
    };

    SandboxImages(const ContainerTool& tool, const SandboxSettings& settings) : tool_(tool), settings_(settings) {}

    // The trimmed name, or "tamzil-sandbox" when that is empty.
    static std::string imageNameOrDefault(const std::string& name);
    // The first existing directory among the request's, TAMZIL_APPLE_SANDBOX_IMAGE_DIR and
    // ~/.tamzil/apple-container-sandbox-image; empty when none qualifies. Each is looked at in a
    // step of the settings' runner: one whose disk does not answer fails the call with its path.
    boost::asio::awaitable<std::string> resolveImageContextDir(std::string requested) const;

    boost::asio::awaitable<bool> imageExists(std::string image) const;
    // Builds the image from the directory; builds of one image run one after another.
    boost::asio::awaitable<BuildOutcome> buildImage(std::string image, std::string directory, std::chrono::milliseconds timeout);
    // "container build failed for <image>: <tail of the output>" (internal error).
    static BrokerError buildFailure(const std::string& image, const std::string& output);

    boost::asio::awaitable<v1::apple_sandbox::ImageStatusResponse> imageStatus(std::string requested) const;
    boost::asio::awaitable<v1::apple_sandbox::ImageBuildResponse> imageBuild(v1::apple_sandbox::ImageBuildRequest request);

    // Waits for a build of the image under way, and keeps others from starting until the turn ends.
    boost::asio::awaitable<SandboxKeyedTurns::Turn> buildTurn(std::string image) { return builds_.acquire(std::move(image)); }
    boost::asio::awaitable<BuildOutcome> buildHoldingTurn(std::string image, std::string directory,
                                                          std::chrono::milliseconds timeout) const;

private:
    const ContainerTool& tool_;
    const SandboxSettings& settings_;
    SandboxKeyedTurns builds_;
};

}  // namespace tamzil::host
