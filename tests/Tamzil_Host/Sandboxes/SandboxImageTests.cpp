// Image status and builds over the fake tool: default names, build contexts, skips, failures and serialized builds.
#include "Platform/SystemFacts/TimerClock.hpp"
#include "Tamzil_Host/Sandboxes/SandboxCandidatePaths.hpp"
#include "tests/Tamzil_Host/Sandboxes/SandboxServiceFixture.hpp"
#include "tests/support/FuseMirror.hpp"
#include "tests/support/HungFolderAnswer.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <fstream>

namespace tamzil::host::testing {
namespace {

namespace sandbox = v1::apple_sandbox;
namespace fs = std::filesystem;

class SandboxImage : public SandboxServiceFixture {
protected:
    static sandbox::ImageBuildRequest build(const std::string& image, const std::string& context, bool force = false,
                                            std::int32_t timeoutSec = 0) {
        sandbox::ImageBuildRequest request;
        request.set_image(image);
        request.set_context_dir(context);
        request.set_force(force);
        request.set_timeout_sec(timeoutSec);
        return request;
    }
    std::string context() const {
        fs::create_directories(home.root() / "context");
        return (home.root() / "context").string();
    }
};

TEST_F(SandboxImage, StatusReportsTheDefaultImageAndItsIdentifier) {
    makeService();
    sandbox::ImageStatusRequest request;
    auto reply = call<sandbox::ImageStatusResponse>("image_status", request, false);
    EXPECT_FALSE(reply.exists());
    EXPECT_EQ(reply.image(), "tamzil-sandbox");
    EXPECT_EQ(reply.image_id(), "");
    home.addImage("tamzil-sandbox");
    request.set_image("  \n");
    reply = call<sandbox::ImageStatusResponse>("image_status", request, false);
    EXPECT_TRUE(reply.exists());
    EXPECT_EQ(reply.image_id(), "sha256:feed");
    EXPECT_EQ(home.calls().back(), (std::vector<std::string>{"image", "inspect", "tamzil-sandbox"}));
}

TEST_F(SandboxImage, BuildContextsAreChosenInOrder) {
    makeService();
    const std::string requested = context();
    fs::create_directories(home.root() / "from-variable");
    std::ofstream(home.root() / "a-file") << "x";
    auto& images = service->images();
    EXPECT_EQ(io.run(images.resolveImageContextDir("")), "");
    EXPECT_EQ(io.run(images.resolveImageContextDir((home.root() / "a-file").string())), "");
    EXPECT_EQ(io.run(images.resolveImageContextDir(" " + requested + "\n")), requested);
    fs::create_directories(home.home() / ".tamzil" / "apple-container-sandbox-image");
    EXPECT_EQ(io.run(images.resolveImageContextDir("/nonexistent")), (home.home() / ".tamzil" / "apple-container-sandbox-image").string());
    home.hostVariables[SandboxSettings::imageDirVariable] = (home.root() / "from-variable").string();
    makeService();
    EXPECT_EQ(io.run(service->images().resolveImageContextDir("/nonexistent")), (home.root() / "from-variable").string());
    EXPECT_EQ(io.run(service->images().resolveImageContextDir(requested)), requested);
}

TEST_F(SandboxImage, BuildsSkipAPresentImageUnlessForced) {
    makeService();
    EXPECT_EQ(failure("image_build", build("", "/nonexistent")),
              "INVALID_ARGUMENT: context_dir is required (or set TAMZIL_APPLE_SANDBOX_IMAGE_DIR / install "
              "~/.tamzil/apple-container-sandbox-image)");
    auto reply = call<sandbox::ImageBuildResponse>("image_build", build(" ", context()));
    EXPECT_TRUE(reply.built());
    EXPECT_EQ(reply.image(), "tamzil-sandbox");
    EXPECT_EQ(reply.output(), "built tamzil-sandbox");
    EXPECT_EQ(home.callsOf("build").back(), (std::vector<std::string>{"build", "-t", "tamzil-sandbox", context()}));

    reply = call<sandbox::ImageBuildResponse>("image_build", build("", context()));
    EXPECT_FALSE(reply.built());
    EXPECT_EQ(reply.output(), "image tamzil-sandbox already present; skipping build (force=false)");
    EXPECT_EQ(home.callsOf("build").size(), 1u);

    reply = call<sandbox::ImageBuildResponse>("image_build", build("", context(), true));
    EXPECT_TRUE(reply.built());
    EXPECT_EQ(home.callsOf("build").size(), 2u);
}

TEST_F(SandboxImage, FailedBuildsQuoteTheTailOfTheirOutput) {
    makeService();
    home.can("build", "exit", "1");
    home.can("build", "stderr", "boom\n");
    EXPECT_EQ(failure("image_build", build("img", context())), "INTERNAL: container build failed for img: boom");
    home.can("build", "stderr", "");
    home.can("build", "stdout", "y" + std::string(800, 'x') + "\n");
    EXPECT_EQ(failure("image_build", build("img", context())), "INTERNAL: container build failed for img: \u2026" + std::string(800, 'x'));
    home.can("build", "stdout", std::string(800, 'z'));
    EXPECT_EQ(failure("image_build", build("img", context())), "INTERNAL: container build failed for img: " + std::string(800, 'z'));
    // A time-out has no message of its own.
    home.can("build", "stdout", "");
    home.can("build", "delay", "3");
    EXPECT_EQ(failure("image_build", build("img", context(), false, 1)), "INTERNAL: container build failed for img: ");
}

TEST_F(SandboxImage, BuildsOfOneImageRunOneAfterAnother) {
    makeService();
    home.can("build", "delay", "1");
    auto first = boost::asio::co_spawn(io.context(), service->handle("image_build", build("img", context()).SerializeAsString(), true),
                                       boost::asio::use_future);
    auto second = boost::asio::co_spawn(io.context(), service->handle("image_build", build("img", context()).SerializeAsString(), true),
                                        boost::asio::use_future);
    ASSERT_EQ(first.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    ASSERT_EQ(second.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    // Whichever takes the image's turn first builds it; the other then finds it present.
    const bool firstBuilt = proto::decode<sandbox::ImageBuildResponse>(first.get()).built();
    const bool secondBuilt = proto::decode<sandbox::ImageBuildResponse>(second.get()).built();
    EXPECT_NE(firstBuilt, secondBuilt);
    EXPECT_EQ(home.callsOf("build").size(), 1u);
}

// A build context on a disk that does not answer: its look is a step answered with its path at
// its bound, while another call of the family is answered meanwhile; nothing is built.
TEST_F(SandboxImage, ABuildContextOnAHungDiskIsAnsweredWithItsPath) {
    if (!tamzil::testing::FuseMirror::available()) GTEST_SKIP() << "no FUSE mount here";
    tamzil::testing::FuseMirror disk;
    fs::create_directories(disk.backing() / "context");
    const std::string hung = fs::canonical(disk.root()).string() + "/context";
    makeService();
    platform::TimerClock::Hold clock;
    disk.hang("getattr", "/context");
    const std::string asked = build("", hung).SerializeAsString();
    auto answer = boost::asio::co_spawn(io.executor(), service->handle("image_build", asked, true), boost::asio::use_future);
    ASSERT_TRUE(disk.waitUntilBlocked(1));
    EXPECT_EQ(call<sandbox::ImageStatusResponse>("image_status", sandbox::ImageStatusRequest(), false).image(), "tamzil-sandbox");
    tamzil::testing::expectAnsweredWithThePathAtTheBound(io, clock, answer, hung, "built", SandboxCandidatePaths::lookBound);
    disk.release();
    EXPECT_TRUE(home.callsOf("build").empty());
}

}  // namespace
}  // namespace tamzil::host::testing
