#include "base/account.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

namespace base {

std::optional<Account> current_account() {
  long suggested = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(suggested > 0 ? static_cast<std::size_t>(suggested) : 1024);
  // The buffer doubles on ERANGE up to a sane bound: a real entry is a few hundred bytes.
  while (buffer.size() <= (std::size_t{1} << 20)) {
    passwd entry{};
    passwd* found = nullptr;
    const int rc = ::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found);
    if (rc == ERANGE) {
      buffer.resize(buffer.size() * 2);
      continue;
    }
    if (rc != 0 || found == nullptr) return std::nullopt;
    return Account{found->pw_dir ? found->pw_dir : "", found->pw_shell ? found->pw_shell : ""};
  }
  return std::nullopt;
}

}  // namespace base
