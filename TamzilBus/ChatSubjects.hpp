#pragma once

#include <string>
#include <string_view>

// Subjects of the chat client protocol. Every identifier passes the subject-token rule.
namespace tamzil::bus::ChatSubjects {

std::string send(std::string_view id);
std::string queue(std::string_view id);
std::string steer(std::string_view id);
std::string stream(std::string_view a, std::string_view b);
std::string history(std::string_view id);
std::string query(std::string_view id);
std::string search(std::string_view id);
std::string feedback(std::string_view id);
std::string compact(std::string_view id);
std::string summaryGet(std::string_view id);
std::string blob(std::string_view id);
std::string commitMessage(std::string_view id);
std::string reserve(std::string_view id);
std::string list(std::string_view id);
std::string sync(std::string_view id);
std::string changed(std::string_view id);
std::string update(std::string_view id);
std::string iconRefresh(std::string_view id);
std::string delete_(std::string_view id);  // "delete" is a C++ keyword
std::string alert(std::string_view a, std::string_view b);
std::string laWildcard(std::string_view id);
std::string agentControl(std::string_view id);
std::string agentEvent(std::string_view id);
std::string agentEvent(std::string_view a, std::string_view b);
std::string appRoom(std::string_view a, std::string_view b, std::string_view c);
std::string appRoomWildcard(std::string_view id);
std::string userConfirm(std::string_view id);
std::string presence(std::string_view a, std::string_view b);

}  // namespace tamzil::bus::ChatSubjects
