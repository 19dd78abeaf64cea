#pragma once
// The bots of the Gmail tests: "kari" and "ola" on the Google account kari@gmail.com, "kari" with
// the alias kvittering@firma.no; "none" has no account. Every bot's folder is `folder`.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "orbrand_connectors/accounts.hpp"

namespace gmail_test {

inline constexpr const char* account = "kari@gmail.com";
inline constexpr const char* alias = "kvittering@firma.no";

class FixedAccounts final : public orbrand_connectors::Accounts {
 public:
  std::filesystem::path folder;
  std::optional<std::string> account_for(std::string_view bot) const override {
    if (bot == "kari" || bot == "ola") return std::string(account);
    return std::nullopt;
  }
  std::optional<std::string> alias_for(std::string_view bot) const override {
    if (bot == "kari") return std::string(alias);
    return std::nullopt;
  }
  std::optional<std::filesystem::path> folder_for(std::string_view) const override { return folder; }
};

}  // namespace gmail_test
