#pragma once
// The current user's entry in the system's user database, for what the environment may not say.

#include <optional>
#include <string>

namespace base {

struct Account {
  std::string home;   // the home folder
  std::string shell;  // the login shell, as the database gives it (it may be empty)
};

// The entry of the process's real user, or nothing when the database has none.
std::optional<Account> current_account();

}  // namespace base
