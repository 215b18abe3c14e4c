#include "TamzilBus/ChatSubjects.hpp"

#include "TamzilBus/SubjectBuilder.hpp"

namespace tamzil::bus::ChatSubjects {
using detail::joinTokens;

std::string send(std::string_view id) { return joinTokens("chat.send.", {id}); }
std::string queue(std::string_view id) { return joinTokens("chat.queue.", {id}); }
std::string steer(std::string_view id) { return joinTokens("chat.steer.", {id}); }
std::string stream(std::string_view a, std::string_view b) { return joinTokens("chat.stream.", {a, b}); }
std::string history(std::string_view id) { return joinTokens("chat.history.", {id}); }
std::string query(std::string_view id) { return joinTokens("chat.query.", {id}); }
std::string search(std::string_view id) { return joinTokens("chat.search.", {id}); }
std::string feedback(std::string_view id) { return joinTokens("chat.feedback.", {id}); }
std::string compact(std::string_view id) { return joinTokens("chat.compact.", {id}); }
std::string summaryGet(std::string_view id) { return joinTokens("chat.summary_get.", {id}); }
std::string blob(std::string_view id) { return joinTokens("chat.blob.", {id}); }
std::string commitMessage(std::string_view id) { return joinTokens("chat.commit_message.", {id}); }
std::string reserve(std::string_view id) { return joinTokens("chat.reserve.", {id}); }
std::string list(std::string_view id) { return joinTokens("chat.list.", {id}); }
std::string sync(std::string_view id) { return joinTokens("chat.sync.", {id}); }
std::string changed(std::string_view id) { return joinTokens("chat.changed.", {id}); }
std::string update(std::string_view id) { return joinTokens("chat.update.", {id}); }
std::string iconRefresh(std::string_view id) { return joinTokens("chat.icon_refresh.", {id}); }
std::string delete_(std::string_view id) { return joinTokens("chat.delete.", {id}); }
std::string alert(std::string_view a, std::string_view b) { return joinTokens("chat.alert.", {a, b}); }
std::string laWildcard(std::string_view id) { return joinTokens("chat.la.", {id}) + ".>"; }
std::string agentControl(std::string_view id) { return joinTokens("agent.control.", {id}); }
std::string agentEvent(std::string_view id) { return joinTokens("agent.event.", {id}); }
std::string agentEvent(std::string_view a, std::string_view b) { return joinTokens("agent.event.", {a, b}); }
std::string appRoom(std::string_view a, std::string_view b, std::string_view c) {
    return joinTokens("app.room.", {a, b, c});
}
std::string appRoomWildcard(std::string_view id) { return joinTokens("app.room.", {id}) + ".>"; }
std::string userConfirm(std::string_view id) { return joinTokens("user.confirm.", {id}); }
std::string presence(std::string_view a, std::string_view b) { return joinTokens("presence.", {a, b}); }

}  // namespace tamzil::bus::ChatSubjects
