// The host's one owner of the on-device language model: its catalog of one model,
// install and delete answers, and the streamed generations with their records.
// An actor: every operation and every step of a generation runs on its own strand.
#pragma once

#include "Tamzil_Host/Ai/LanguageModel.hpp"
#include "Tamzil_Host/BusDispatch/BusPublishing.hpp"
#include "tamzil/v1/ai/ai.pb.h"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/strand.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

namespace tamzil::host {
class HostTask;
}

namespace tamzil::ai {

class OnDeviceModelManager : public std::enable_shared_from_this<OnDeviceModelManager> {
public:
    static constexpr const char* systemModelId = "apple-foundation-default";
    static constexpr std::size_t keptFinishedGenerations = 128;

    // Hands one serialized event to the bus for the subject, on the session of the user named, by
    // the right the generation was granted on.
    using PublishStream = std::function<boost::asio::awaitable<void>(host::StreamGrant grant, std::string userId,
                                                                     std::string subject, std::string payload)>;

    struct Dependencies {
        boost::asio::any_io_executor executor;
        std::shared_ptr<LanguageModel> model;
        PublishStream publishStream;
        // A model that yields no snapshot for this long ends its generation.
        std::chrono::steady_clock::duration snapshotTimeout = std::chrono::seconds(120);
    };

    struct InstallState {
        std::string operationID;
        float progress = 0;
        std::optional<std::string> error;
    };

    static std::shared_ptr<OnDeviceModelManager> create(Dependencies dependencies);

    boost::asio::awaitable<v1::ai::Model> systemModel();
    // The operation id and the catalog entry's state; throws unknownModel.
    boost::asio::awaitable<v1::ai::InstallResponse> install(std::string modelId);
    // Always throws: the system model cannot be deleted and no other model exists.
    boost::asio::awaitable<void> deleteModel(std::string modelId);
    boost::asio::awaitable<std::optional<InstallState>> installState(std::string modelId);
    boost::asio::awaitable<std::optional<v1::ai::GenerationState>> generationState(std::string generationId);
    // Validates, records and starts a generation whose events go to subject on userId's session,
    // on the right of the call that started it; false when the id already runs or ran with this model.
    boost::asio::awaitable<bool> start(v1::ai::StartRequest request, std::string subject, std::string userId,
                                       host::StreamGrant grant = host::StreamGrant::deviceTrust);
    // True when a running generation of that id was told to stop.
    boost::asio::awaitable<bool> cancel(std::string generationId);
    // Cancels, as cancel does, every running generation whose events go to the device's own
    // subjects under the user; how many were told to stop.
    boost::asio::awaitable<std::size_t> cancelGenerationsTo(std::string userId, std::string deviceId);

    // Nothing creates, reads or writes this folder.
    const std::filesystem::path& modelsRoot() const { return modelsRoot_; }

private:
    struct GenerationRecord {
        std::string modelID;
        // Where the events go: the subject on the session of this user.
        std::string subject;
        std::string userId;
        std::shared_ptr<host::HostTask> task;
        std::optional<v1::ai::StreamEvent> terminal;
    };

    // What one generation's task carries from step to step.
    struct Generation {
        v1::ai::StartRequest request;
        std::string subject;
        std::string userId;
        std::uint64_t seq = 0;
        host::StreamGrant grant = host::StreamGrant::deviceTrust;
    };

    explicit OnDeviceModelManager(Dependencies dependencies);

    v1::ai::Model catalogEntry() const;

    static boost::asio::awaitable<v1::ai::Model> onStrandSystemModel(std::shared_ptr<OnDeviceModelManager> self);
    static boost::asio::awaitable<v1::ai::InstallResponse> onStrandInstall(std::shared_ptr<OnDeviceModelManager> self,
                                                                           std::string modelId);
    static boost::asio::awaitable<void> onStrandDelete(std::shared_ptr<OnDeviceModelManager> self, std::string modelId);
    static boost::asio::awaitable<std::optional<InstallState>> onStrandInstallState(
        std::shared_ptr<OnDeviceModelManager> self, std::string modelId);
    static boost::asio::awaitable<std::optional<v1::ai::GenerationState>> onStrandGenerationState(
        std::shared_ptr<OnDeviceModelManager> self, std::string generationId);
    static boost::asio::awaitable<bool> onStrandStart(std::shared_ptr<OnDeviceModelManager> self,
                                                      v1::ai::StartRequest request, std::string subject,
                                                      std::string userId, host::StreamGrant grant);
    static boost::asio::awaitable<bool> onStrandCancel(std::shared_ptr<OnDeviceModelManager> self,
                                                       std::string generationId);
    static boost::asio::awaitable<std::size_t> onStrandCancelTo(std::shared_ptr<OnDeviceModelManager> self,
                                                                std::string userId, std::string deviceId);

    bool startChecks(const v1::ai::StartRequest& request) const;
    static boost::asio::awaitable<void> runGeneration(std::shared_ptr<OnDeviceModelManager> self, Generation generation,
                                                      std::shared_ptr<const std::atomic<bool>> cancelled);
    boost::asio::awaitable<v1::ai::Done> streamGeneration(Generation& generation,
                                                          std::shared_ptr<const std::atomic<bool>> cancelled);
    boost::asio::awaitable<void> finishGeneration(Generation& generation, v1::ai::StreamEvent terminal);
    void recordTerminal(const std::string& generationId, const v1::ai::StreamEvent& terminal);
    boost::asio::awaitable<void> publishEvent(const Generation& generation, const v1::ai::StreamEvent& event);

    Dependencies dependencies_;
    boost::asio::strand<boost::asio::any_io_executor> strand_;
    std::filesystem::path modelsRoot_;
    std::map<std::string, InstallState> installs_;
    std::map<std::string, GenerationRecord> generations_;
    std::deque<std::string> terminalOrder_;
};

}  // namespace tamzil::ai
