// The "ai" bus family: the model catalog, model and generation state, one-shot
// generation, and streamed generations started and cancelled on the model manager.
#pragma once

#include "Tamzil_Host/Ai/AiGenerator.hpp"
#include "Tamzil_Host/Ai/OnDeviceModelManager.hpp"
#include "Tamzil_Host/BusDispatch/BusMethodTable.hpp"
#include "Tamzil_Host/BusDispatch/BusPublishing.hpp"
#include "tamzil/v1/ai/ai.pb.h"
#include "tamzil/v1/chat.pb.h"

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <string>

namespace tamzil::ai {

class AiService : public std::enable_shared_from_this<AiService> {
public:
    struct Dependencies {
        std::shared_ptr<OnDeviceModelManager> manager;
        std::shared_ptr<LanguageModel> model;
        // A one-shot answer that takes longer fails.
        std::chrono::steady_clock::duration responseTimeout = std::chrono::seconds(120);
    };

    static std::shared_ptr<AiService> create(Dependencies dependencies);
    // The host's family: this platform's language model, its manager on a strand of the executor,
    // and the generations' events sent through publishing.
    static std::shared_ptr<AiService> createForHost(const boost::asio::any_io_executor& executor,
                                                    std::shared_ptr<host::BusPublishing> publishing);
    // A generation's events into publishing, each by the right its generation was granted on.
    static OnDeviceModelManager::PublishStream streamsThrough(std::shared_ptr<host::BusPublishing> publishing);

    // Built once; lives as long as the service.
    const host::BusMethodTable& methodTable() const { return table_; }

    boost::asio::awaitable<v1::ai::ListResponse> list();
    boost::asio::awaitable<v1::ai::InstallResponse> install(v1::ai::InstallRequest request);
    boost::asio::awaitable<v1::ai::StatusResponse> status(v1::ai::StatusRequest request);
    boost::asio::awaitable<v1::ai::DeleteResponse> deleteModel(v1::ai::DeleteRequest request);
    boost::asio::awaitable<v1::ChatAiGenerateResponse> generate(v1::ChatAiGenerateRequest request);
    boost::asio::awaitable<v1::ai::StartResponse> start(v1::ai::StartRequest request,
                                                        const bus::BusRequestContext& context, std::string userId);
    boost::asio::awaitable<v1::ai::CancelResponse> cancel(v1::ai::CancelRequest request);
    // A device's trust ended: the generations streaming to it are cancelled as ai.cancel
    // cancels them; how many were told to stop.
    boost::asio::awaitable<std::size_t> cancelGenerationsTo(std::string userId, std::string deviceId);

    // The caller's stream subject, checked against the user's device-event namespace.
    static std::string requireStreamSubject(const bus::BusRequestContext& context, const std::string& userId);
    // The manager's error as a bus error: CONFLICT for a busy model, INVALID_ARGUMENT otherwise.
    static std::exception_ptr mapManagerError(std::exception_ptr error);

private:
    explicit AiService(Dependencies dependencies);
    void buildTable();

    Dependencies dependencies_;
    AiGenerator generator_;
    host::BusMethodTable table_;
};

}  // namespace tamzil::ai
