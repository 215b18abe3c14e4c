// OnDeviceModelManager: the catalog, start's checks, the generation task and its records.
#include "Tamzil_Host/Ai/OnDeviceModelManager.hpp"
#include "TamzilBus/BusSubjects.hpp"
#include "TamzilBus/RunOn.hpp"

#include "Platform/Files/StandardFolders.hpp"
#include "Platform/Text/UnicodeText.hpp"
#include "Tamzil_Host/Ai/OnDeviceModelError.hpp"
#include "Tamzil_Host/Ai/SnapshotDeadline.hpp"
#include "Tamzil_Host/Ai/SnapshotDelta.hpp"
#include "Tamzil_Host/BusDispatch/HostTask.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/channel_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include <algorithm>

namespace tamzil::ai {

namespace asio = boost::asio;
namespace aiwire = v1::ai;
using Self = std::shared_ptr<OnDeviceModelManager>;

namespace {

std::filesystem::path aiModelsRoot() {
    std::filesystem::path base = platform::StandardFolders::applicationSupport();
    if (base.empty()) base = std::filesystem::temp_directory_path();
    return base / "Tamzil" / "Models";
}

bool aiUsesTools(const aiwire::StartRequest& request) {
    if (request.tools_size() > 0) return true;
    return std::any_of(request.messages().begin(), request.messages().end(), [](const aiwire::Message& message) {
        return message.tool_calls_size() > 0 || message.role() == aiwire::TOOL;
    });
}

std::string aiRoleLabel(aiwire::Role role) {
    if (role == aiwire::USER) return "User";
    if (role == aiwire::ASSISTANT) return "Assistant";
    return "Message";
}

std::string aiInstructions(const aiwire::StartRequest& request) {
    std::string joined;
    bool first = true;
    for (const auto& message : request.messages()) {
        if (message.role() != aiwire::SYSTEM) continue;
        if (!first) joined += "\n\n";
        joined += message.text();
        first = false;
    }
    return joined;
}

std::string aiPrompt(const aiwire::StartRequest& request) {
    std::string joined;
    bool first = true;
    for (const auto& message : request.messages()) {
        if (message.role() == aiwire::SYSTEM) continue;
        if (!first) joined += "\n\n";
        joined += aiRoleLabel(message.role()) + ": " + message.text();
        first = false;
    }
    return std::string(platform::UnicodeText::trimWhitespaceAndNewlines(joined));
}

LanguageModelOptions aiStreamOptions(const aiwire::GenerationOptions& options) {
    LanguageModelOptions result;
    if (options.temperature() > 0) result.temperature = static_cast<double>(options.temperature());
    if (options.max_output_tokens() != 0) result.maximumResponseTokens = options.max_output_tokens();
    return result;
}

bool aiIsCancellation(const boost::system::system_error& error) {
    return error.code() == asio::error::operation_aborted ||
           error.code() == asio::experimental::error::channel_cancelled;
}

aiwire::StreamEvent aiFailureEvent(std::string code, std::string message) {
    aiwire::StreamEvent event;
    event.mutable_failure()->set_code(std::move(code));
    event.mutable_failure()->set_message(std::move(message));
    return event;
}

}  // namespace

std::shared_ptr<OnDeviceModelManager> OnDeviceModelManager::create(Dependencies dependencies) {
    return std::shared_ptr<OnDeviceModelManager>(new OnDeviceModelManager(std::move(dependencies)));
}

OnDeviceModelManager::OnDeviceModelManager(Dependencies dependencies)
    : dependencies_(std::move(dependencies)),
      strand_(asio::make_strand(dependencies_.executor)),
      modelsRoot_(aiModelsRoot()) {}

aiwire::Model OnDeviceModelManager::catalogEntry() const {
    const auto availability = dependencies_.model->availability();
    aiwire::Model model;
    model.set_id(systemModelId);
    model.set_name("Apple On-Device Foundation Model");
    model.set_runtime(aiwire::APPLE_FOUNDATION);
    model.set_state(availability.available ? aiwire::AVAILABLE : aiwire::UNAVAILABLE);
    model.set_download_size_bytes(0);
    model.set_installed_size_bytes(0);
    model.set_context_window_tokens(4096);
    model.set_supports_tools(false);
    model.set_supports_streaming(true);
    model.set_detail(availability.available ? "Built into macOS; no install required" : availability.reason);
    return model;
}

asio::awaitable<aiwire::Model> OnDeviceModelManager::systemModel() {
    return bus::runOn(strand_, onStrandSystemModel(shared_from_this()));
}

asio::awaitable<aiwire::InstallResponse> OnDeviceModelManager::install(std::string modelId) {
    return bus::runOn(strand_, onStrandInstall(shared_from_this(), std::move(modelId)));
}

asio::awaitable<void> OnDeviceModelManager::deleteModel(std::string modelId) {
    return bus::runOn(strand_, onStrandDelete(shared_from_this(), std::move(modelId)));
}

asio::awaitable<std::optional<OnDeviceModelManager::InstallState>> OnDeviceModelManager::installState(
    std::string modelId) {
    return bus::runOn(strand_, onStrandInstallState(shared_from_this(), std::move(modelId)));
}

asio::awaitable<std::optional<aiwire::GenerationState>> OnDeviceModelManager::generationState(std::string generationId) {
    return bus::runOn(strand_, onStrandGenerationState(shared_from_this(), std::move(generationId)));
}

asio::awaitable<bool> OnDeviceModelManager::start(aiwire::StartRequest request, std::string subject, std::string userId,
                                                  host::StreamGrant grant) {
    return bus::runOn(strand_,
                      onStrandStart(shared_from_this(), std::move(request), std::move(subject), std::move(userId), grant));
}

asio::awaitable<bool> OnDeviceModelManager::cancel(std::string generationId) {
    return bus::runOn(strand_, onStrandCancel(shared_from_this(), std::move(generationId)));
}

asio::awaitable<std::size_t> OnDeviceModelManager::cancelGenerationsTo(std::string userId, std::string deviceId) {
    return bus::runOn(strand_, onStrandCancelTo(shared_from_this(), std::move(userId), std::move(deviceId)));
}

asio::awaitable<aiwire::Model> OnDeviceModelManager::onStrandSystemModel(Self self) { co_return self->catalogEntry(); }

asio::awaitable<aiwire::InstallResponse> OnDeviceModelManager::onStrandInstall(Self self, std::string modelId) {
    if (modelId != systemModelId) throw OnDeviceModelError(OnDeviceModelError::Case::unknownModel, modelId);
    aiwire::InstallResponse response;
    response.set_operation_id("");
    response.set_state(self->catalogEntry().state());
    co_return response;
}

asio::awaitable<void> OnDeviceModelManager::onStrandDelete(Self, std::string modelId) {
    if (modelId == systemModelId) throw OnDeviceModelError(OnDeviceModelError::Case::systemModelCannotBeDeleted);
    throw OnDeviceModelError(OnDeviceModelError::Case::unknownModel, modelId);
    co_return;
}

asio::awaitable<std::optional<OnDeviceModelManager::InstallState>> OnDeviceModelManager::onStrandInstallState(
    Self self, std::string modelId) {
    const auto found = self->installs_.find(modelId);
    if (found == self->installs_.end()) co_return std::nullopt;
    co_return found->second;
}

asio::awaitable<std::optional<aiwire::GenerationState>> OnDeviceModelManager::onStrandGenerationState(
    Self self, std::string generationId) {
    const auto found = self->generations_.find(generationId);
    if (found == self->generations_.end()) co_return std::nullopt;
    aiwire::GenerationState state;
    state.set_generation_id(generationId);
    state.set_running(found->second.task != nullptr);
    if (found->second.terminal) *state.mutable_terminal() = *found->second.terminal;
    co_return state;
}

// start's checks in order; false when the id is already this model's generation.
bool OnDeviceModelManager::startChecks(const aiwire::StartRequest& request) const {
    using Case = OnDeviceModelError::Case;
    if (request.generation_id().empty()) throw OnDeviceModelError(Case::missingGenerationID);
    if (request.model_id() != systemModelId) throw OnDeviceModelError(Case::unknownModel, request.model_id());
    if (const auto known = generations_.find(request.generation_id()); known != generations_.end()) {
        if (known->second.modelID == request.model_id()) return false;
        throw OnDeviceModelError(Case::generationIDConflict);
    }
    const bool busy = std::any_of(generations_.begin(), generations_.end(),
                                  [](const auto& entry) { return entry.second.task != nullptr; });
    if (busy) throw OnDeviceModelError(Case::modelBusy);
    return true;
}

asio::awaitable<bool> OnDeviceModelManager::onStrandStart(Self self, aiwire::StartRequest request, std::string subject,
                                                          std::string userId, host::StreamGrant grant) {
    if (!self->startChecks(request)) co_return false;
    const std::string id = request.generation_id();
    auto& record = self->generations_[id];
    record.modelID = request.model_id();
    record.subject = subject;
    record.userId = userId;
    record.task = host::HostTask::make(self->strand_);
    Generation generation{std::move(request), std::move(subject), std::move(userId), 0, grant};
    record.task->start(
        [self, generation](host::HostTask::CancelledFlag cancelled) {
            return runGeneration(self, generation, std::move(cancelled));
        },
        {});
    co_return true;
}

asio::awaitable<bool> OnDeviceModelManager::onStrandCancel(Self self, std::string generationId) {
    const auto found = self->generations_.find(generationId);
    if (found == self->generations_.end() || !found->second.task) co_return false;
    found->second.task->cancel();
    co_return true;
}

asio::awaitable<std::size_t> OnDeviceModelManager::onStrandCancelTo(Self self, std::string userId, std::string deviceId) {
    std::size_t told = 0;
    for (auto& entry : self->generations_) {
        auto& record = entry.second;
        if (!record.task || record.userId != userId) continue;
        if (!bus::BusSubjects::addressesDevice(record.subject, userId, deviceId)) continue;
        record.task->cancel();
        ++told;
    }
    co_return told;
}

asio::awaitable<void> OnDeviceModelManager::runGeneration(Self self, Generation generation,
                                                          std::shared_ptr<const std::atomic<bool>> cancelled) {
    // A cancelled generation still records and publishes its terminal event.
    co_await asio::this_coro::throw_if_cancelled(false);
    aiwire::StreamEvent terminal;
    try {
        const aiwire::Done done = co_await self->streamGeneration(generation, cancelled);
        *terminal.mutable_done() = done;
    } catch (const OnDeviceModelError& error) {
        terminal = aiFailureEvent(error.wireCode(), error.description());
    } catch (const boost::system::system_error& error) {
        if (aiIsCancellation(error)) terminal.mutable_done()->set_finish_reason(aiwire::CANCELLED);
        else terminal = aiFailureEvent("generation_failed", error.what());
    } catch (const std::exception& error) {
        terminal = aiFailureEvent("generation_failed", error.what());
    }
    co_await self->finishGeneration(generation, std::move(terminal));
}

asio::awaitable<aiwire::Done> OnDeviceModelManager::streamGeneration(Generation& generation,
                                                                     std::shared_ptr<const std::atomic<bool>> cancelled) {
    const auto& request = generation.request;
    if (aiUsesTools(request)) throw OnDeviceModelError(OnDeviceModelError::Case::toolsUnsupported);
    const std::string instructions = aiInstructions(request);
    std::string prompt = aiPrompt(request);
    if (prompt.empty()) throw OnDeviceModelError(OnDeviceModelError::Case::emptyPrompt);
    const auto availability = dependencies_.model->availability();
    if (!availability.available)
        throw OnDeviceModelError(OnDeviceModelError::Case::modelUnavailable, availability.description());
    std::optional<std::string> sessionInstructions;
    if (!instructions.empty()) sessionInstructions = instructions;
    auto snapshots =
        dependencies_.model->streamResponse(std::move(sessionInstructions), std::move(prompt), aiStreamOptions(request.options()));
    std::string previous;
    for (;;) {
        std::optional<std::string> content = co_await nextSnapshotWithin(*snapshots, dependencies_.snapshotTimeout);
        if (!content) break;
        if (cancelled->load()) throw boost::system::system_error(asio::error::operation_aborted);
        const std::string delta = snapshotDelta(previous, *content);
        previous = std::move(*content);
        if (delta.empty()) continue;
        aiwire::StreamEvent event;
        event.set_generation_id(request.generation_id());
        event.set_seq(++generation.seq);
        event.mutable_text_delta()->set_text(delta);
        co_await publishEvent(generation, event);
    }
    aiwire::Done done;
    done.set_text(previous);
    done.set_finish_reason(aiwire::STOP);
    done.mutable_usage()->set_input_tokens(0);
    done.mutable_usage()->set_output_tokens(0);
    co_return done;
}

asio::awaitable<void> OnDeviceModelManager::finishGeneration(Generation& generation, aiwire::StreamEvent terminal) {
    terminal.set_generation_id(generation.request.generation_id());
    terminal.set_seq(++generation.seq);
    recordTerminal(generation.request.generation_id(), terminal);
    co_await publishEvent(generation, terminal);
}

void OnDeviceModelManager::recordTerminal(const std::string& generationId, const aiwire::StreamEvent& terminal) {
    if (const auto found = generations_.find(generationId); found != generations_.end()) {
        found->second.terminal = terminal;
        found->second.task.reset();
    }
    const bool full = terminalOrder_.size() >= keptFinishedGenerations;
    terminalOrder_.push_back(generationId);
    if (!full) return;
    const std::string oldest = terminalOrder_.front();
    terminalOrder_.pop_front();
    if (const auto found = generations_.find(oldest); found != generations_.end() && !found->second.task)
        generations_.erase(found);
}

asio::awaitable<void> OnDeviceModelManager::publishEvent(const Generation& generation, const aiwire::StreamEvent& event) {
    std::string payload;
    if (!event.SerializeToString(&payload)) co_return;
    if (dependencies_.publishStream)
        co_await dependencies_.publishStream(generation.grant, generation.userId, generation.subject, std::move(payload));
}

}  // namespace tamzil::ai
