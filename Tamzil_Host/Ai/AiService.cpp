// AiService: the seven rows of the ai family and their handlers.
#include "Tamzil_Host/Ai/AiService.hpp"

#include "Tamzil_Host/Ai/AiGeneratorError.hpp"
#include "Tamzil_Host/Ai/OnDeviceModelError.hpp"
#include "Tamzil_Host/Ai/UnavailableLanguageModel.hpp"
#include "Tamzil_Host/BusDispatch/BrokerError.hpp"
#include "Tamzil_Host/BusDispatch/BusMethodAdapter.hpp"
#include "TamzilBus/BusLane.hpp"
#include "TamzilBus/BusSubjects.hpp"

#include <type_traits>

namespace tamzil::ai {

namespace asio = boost::asio;
namespace aiwire = v1::ai;
using host::BrokerError;
using host::BusMethodAdapter;
using bus::BusErrorCode;

namespace {

// The manager's call with its errors turned into bus errors.
template <class T>
asio::awaitable<T> aiMappingManagerErrors(asio::awaitable<T> call) {
    std::exception_ptr failure;
    try {
        if constexpr (std::is_void_v<T>) {
            co_await std::move(call);
            co_return;
        } else {
            T result = co_await std::move(call);
            co_return result;
        }
    } catch (...) {
        failure = AiService::mapManagerError(std::current_exception());
    }
    std::rethrow_exception(failure);
}

}  // namespace

std::shared_ptr<AiService> AiService::create(Dependencies dependencies) {
    auto service = std::shared_ptr<AiService>(new AiService(std::move(dependencies)));
    service->buildTable();
    return service;
}

std::shared_ptr<AiService> AiService::createForHost(const asio::any_io_executor& executor,
                                                    std::shared_ptr<host::BusPublishing> publishing) {
    auto model = std::make_shared<UnavailableLanguageModel>();
    OnDeviceModelManager::Dependencies manager;
    manager.executor = executor;
    manager.model = model;
    manager.publishStream = streamsThrough(std::move(publishing));
    return create({OnDeviceModelManager::create(std::move(manager)), std::move(model)});
}

OnDeviceModelManager::PublishStream AiService::streamsThrough(std::shared_ptr<host::BusPublishing> publishing) {
    return [publishing = std::move(publishing)](host::StreamGrant grant, std::string userId, std::string subject,
                                                std::string payload) {
        return publishing->publishGrantedStream(grant, std::move(userId), std::move(subject), std::move(payload), {});
    };
}

AiService::AiService(Dependencies dependencies)
    : dependencies_(std::move(dependencies)), generator_(dependencies_.model, dependencies_.responseTimeout) {}

void AiService::buildTable() {
    const std::weak_ptr<AiService> weak = weak_from_this();
    auto service = [weak] {
        auto strong = weak.lock();
        if (!strong) throw BrokerError::application("ai service stopped", BusErrorCode::unavailable);
        return strong;
    };
    table_.emplace("list", BusMethodAdapter<aiwire::ListRequest, aiwire::ListResponse>::requestIgnored(
                               [service] { return service()->list(); }));
    table_.emplace("install", BusMethodAdapter<aiwire::InstallRequest, aiwire::InstallResponse>::plain(
                                  [service](aiwire::InstallRequest r) { return service()->install(std::move(r)); }));
    table_.emplace("status", BusMethodAdapter<aiwire::StatusRequest, aiwire::StatusResponse>::plain(
                                 [service](aiwire::StatusRequest r) { return service()->status(std::move(r)); }));
    table_.emplace("delete", BusMethodAdapter<aiwire::DeleteRequest, aiwire::DeleteResponse>::plain(
                                 [service](aiwire::DeleteRequest r) { return service()->deleteModel(std::move(r)); }));
    table_.emplace("generate", BusMethodAdapter<v1::ChatAiGenerateRequest, v1::ChatAiGenerateResponse>::plain(
                                   [service](v1::ChatAiGenerateRequest r) { return service()->generate(std::move(r)); }));
    table_.emplace("start", BusMethodAdapter<aiwire::StartRequest, aiwire::StartResponse>::contextAndUser(
                                [service](aiwire::StartRequest r, const bus::BusRequestContext& c, const std::string& u) {
                                    return service()->start(std::move(r), c, u);
                                }));
    table_.emplace("cancel", BusMethodAdapter<aiwire::CancelRequest, aiwire::CancelResponse>::plain(
                                 [service](aiwire::CancelRequest r) { return service()->cancel(std::move(r)); }));
}

std::exception_ptr AiService::mapManagerError(std::exception_ptr error) {
    try {
        std::rethrow_exception(error);
    } catch (const OnDeviceModelError& managerError) {
        const auto code = managerError.which() == OnDeviceModelError::Case::modelBusy ? BusErrorCode::conflict
                                                                                       : BusErrorCode::invalidArgument;
        return std::make_exception_ptr(BrokerError::application(managerError.description(), code));
    } catch (...) {
    }
    return error;
}

std::string AiService::requireStreamSubject(const bus::BusRequestContext& context, const std::string& userId) {
    if (!context.streamSubject || context.streamSubject->empty())
        throw BrokerError::application("ai.start requires X-Stream-Subject", BusErrorCode::invalidArgument);
    if (!bus::BusSubjects::isDeviceEventSubject(*context.streamSubject, userId))
        throw BrokerError::application("stream subject escapes the caller's device.event namespace",
                                       BusErrorCode::invalidArgument);
    return *context.streamSubject;
}

asio::awaitable<aiwire::ListResponse> AiService::list() {
    aiwire::ListResponse response;
    const aiwire::Model model = co_await dependencies_.manager->systemModel();
    *response.add_models() = model;
    co_return response;
}

asio::awaitable<aiwire::InstallResponse> AiService::install(aiwire::InstallRequest request) {
    const aiwire::InstallResponse answer = co_await aiMappingManagerErrors(dependencies_.manager->install(request.model_id()));
    aiwire::InstallResponse response;
    response.set_operation_id("");
    response.set_state(answer.state());
    co_return response;
}

asio::awaitable<aiwire::StatusResponse> AiService::status(aiwire::StatusRequest request) {
    if (request.model_id().empty() && request.generation_id().empty())
        throw BrokerError::application("status requires model_id or generation_id", BusErrorCode::invalidArgument);
    aiwire::StatusResponse response;
    if (!request.model_id().empty()) {
        if (request.model_id() != OnDeviceModelManager::systemModelId)
            throw BrokerError::application("unknown on-device model: " + request.model_id(), BusErrorCode::invalidArgument);
        const aiwire::Model model = co_await dependencies_.manager->systemModel();
        *response.mutable_model() = model;
        const auto install = co_await dependencies_.manager->installState(request.model_id());
        if (install) {
            response.set_operation_id(install->operationID);
            response.set_progress(install->progress);
            response.set_error(install->error.value_or(""));
        }
    }
    if (!request.generation_id().empty()) {
        const auto generation = co_await dependencies_.manager->generationState(request.generation_id());
        if (generation) *response.mutable_generation() = *generation;
    }
    co_return response;
}

asio::awaitable<aiwire::DeleteResponse> AiService::deleteModel(aiwire::DeleteRequest request) {
    co_await aiMappingManagerErrors(dependencies_.manager->deleteModel(request.model_id()));
    aiwire::DeleteResponse response;
    response.set_deleted(true);
    co_return response;
}

asio::awaitable<v1::ChatAiGenerateResponse> AiService::generate(v1::ChatAiGenerateRequest request) {
    v1::ChatAiGenerateResponse response;
    try {
        const std::string text = co_await generator_.generate(request.instructions(), request.prompt(),
                                                              AiGenerator::makeOptions(request));
        response.set_status(v1::ChatAiGenerateResponse::OK);
        response.set_text(text);
        response.set_strategy(v1::ChatAiGenerateResponse::FREEFORM);
    } catch (const AiGeneratorError& error) {
        const bool unavailable = error.which() == AiGeneratorError::Case::modelUnavailable;
        response.set_status(unavailable ? v1::ChatAiGenerateResponse::UNSUPPORTED : v1::ChatAiGenerateResponse::FAILED);
        response.set_error(unavailable ? error.reason() : error.description());
    } catch (const std::exception& error) {
        response.set_status(v1::ChatAiGenerateResponse::FAILED);
        response.set_error(error.what());
    }
    co_return response;
}

asio::awaitable<aiwire::StartResponse> AiService::start(aiwire::StartRequest request,
                                                        const bus::BusRequestContext& context, std::string userId) {
    std::string subject = requireStreamSubject(context, userId);
    aiwire::StartResponse response;
    response.set_generation_id(request.generation_id());
    // The generation's events ride on the right of the call that started it.
    const auto grant = context.lane == bus::BusLane::service ? host::StreamGrant::serviceCall : host::StreamGrant::deviceTrust;
    const bool accepted = co_await aiMappingManagerErrors(
        dependencies_.manager->start(std::move(request), std::move(subject), std::move(userId), grant));
    response.set_accepted(accepted);
    co_return response;
}

asio::awaitable<aiwire::CancelResponse> AiService::cancel(aiwire::CancelRequest request) {
    aiwire::CancelResponse response;
    const bool cancelled = co_await dependencies_.manager->cancel(request.generation_id());
    response.set_cancelled(cancelled);
    co_return response;
}

asio::awaitable<std::size_t> AiService::cancelGenerationsTo(std::string userId, std::string deviceId) {
    return dependencies_.manager->cancelGenerationsTo(std::move(userId), std::move(deviceId));
}

}  // namespace tamzil::ai
