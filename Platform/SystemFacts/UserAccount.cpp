// UserAccount: the look-up of the calling process's user entry, once.
#include "Platform/SystemFacts/UserAccount.hpp"

#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <vector>

namespace tamzil::platform {

namespace {

UserAccount lookUp() {
    const long suggested = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(static_cast<std::size_t>(std::max(suggested, 16'384L)));
    passwd record{};
    passwd* found = nullptr;
    UserAccount account;
    if (::getpwuid_r(::getuid(), &record, buffer.data(), buffer.size(), &found) != 0 || found == nullptr) return account;
    if (found->pw_name != nullptr) account.name = found->pw_name;
    if (found->pw_dir != nullptr) account.home = found->pw_dir;
    if (found->pw_shell != nullptr) account.shell = found->pw_shell;
    return account;
}

}  // namespace

const UserAccount& UserAccount::current() {
    static const UserAccount account = lookUp();
    return account;
}

}  // namespace tamzil::platform
