// The host's own user account (name, home, login shell), looked up once at start rather than on a loop.
#pragma once

#include <string>

namespace tamzil::platform {

// The user database may live in files or behind a network service (NSS: /etc/passwd, sssd,
// LDAP), so a look-up is disk or network work. The host's own entry does not change while it
// runs: it is looked up once, before the loops start (`prime`), and read from memory after.
class UserAccount {
public:
    std::string name;   // empty when the database has no entry
    std::string home;   // empty when the entry names none
    std::string shell;

    static const UserAccount& current();
    // Looks the entry up now; the programs and the test programs call it in main.
    static void prime() { (void)current(); }
};

}  // namespace tamzil::platform
