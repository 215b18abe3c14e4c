// The Cursor usage record: the Cursor login's access token and three questions to the Cursor dashboard service.
#pragma once

#include "Platform/Http/HttpsClient.hpp"

#include "tamzil/v1/agent/agent.pb.h"

#include <nlohmann/json.hpp>

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace tamzil::agents {

class CursorUsage {
public:
    // A generic password by service and account, awaited; nothing when there is none.
    using GenericPassword =
        std::function<boost::asio::awaitable<std::optional<std::string>>(std::string service, std::string account)>;
    static constexpr const char* keychainService = "cursor-access-token";
    static constexpr const char* keychainAccount = "cursor-user";

    // Blocking: the keychain item's text (looked up before), else the two auth files. The token is never logged or kept.
    static std::optional<std::string> cursorAccessToken(const std::optional<std::string>& keychainPassword,
                                                        const std::filesystem::path& home);
    // One unary Connect call with the body {}; the reply's object or nothing.
    static boost::asio::awaitable<std::optional<nlohmann::json>> cursorDashboardCall(platform::HttpsClient& client,
                                                                                     std::string baseAddress,
                                                                                     std::string method, std::string token);

    // The billing cycle's end in whole seconds (0 when unknown) of GetCurrentPeriodUsage's answer.
    static std::int64_t cycleEndSeconds(const nlohmann::json& periodUsage);
    // The live record of the three answers (plan and credits may be missing).
    static v1::agent::AgentUsage liveRecord(const nlohmann::json& periodUsage, const std::optional<nlohmann::json>& planInfo,
                                            const std::optional<nlohmann::json>& creditGrants,
                                            std::chrono::system_clock::time_point capturedAt, const std::string& dashboardHost);
};

}  // namespace tamzil::agents
