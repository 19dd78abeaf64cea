// Connecting a bot to an outside account and removing the connection: the sign-ins that finish in
// the user's browser, the Mail check, tokens the user pasted, and the audit entry, thread notice,
// event and fresh agent that every change ends with.
//
// Vault deletions are decided while the store is locked (the store says whether another bot still
// uses the account) and carried out after it is released: a keyring call can wait on the bus or
// on an unlock prompt, and every tool call and request would wait with it.

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <array>
#include <string_view>

#include "base/utf8.hpp"
#include "orbrand_engine/vendra.hpp"
#include "orbrand_ipc/event.hpp"
#include "orbrand_store/audit.hpp"
#include "orbrandd/engine.hpp"
#include "orbrandd/logging.hpp"
#include "orbrandd/wrong_value.hpp"
#include "turn_parts.hpp"

namespace orbrandd {
namespace {

using turns::append_notice;
using turns::text_of;

// A service the user signs in to in the browser.
struct Service {
  std::string_view id;
  std::string_view label;
  Provider provider;
  std::array<std::string_view, 5> scopes;
  std::string_view vault_service;

  static base::Result<const Service*> of(std::string_view connector);
};

constexpr Service services[] = {
    {"gmail",
     "Gmail",
     Provider::Google,
     {"https://www.googleapis.com/auth/gmail.modify", "https://www.googleapis.com/auth/calendar.events"},
     "no.orbrand.google"},
    {"outlook",
     "Outlook",
     Provider::Microsoft,
     {"offline_access", "User.Read", "Mail.ReadWrite", "Mail.Send", "Calendars.ReadWrite"},
     "no.orbrand.microsoft"},
    {"teams", "Teams", Provider::Microsoft, {"offline_access", "User.Read", "Chat.ReadWrite"}, "no.orbrand.teams"},
};

// A service connected with a pasted token.
struct TokenService {
  std::string_view id;
  std::string_view label;
  std::string_view vault_service;
};

constexpr TokenService token_services[] = {
    {"github", "GitHub", "no.orbrand.github"},
    {"vendra", "Vendra", "no.orbrand.vendra-api"},
    {"workspace", "Tavik Workspace", "no.orbrand.workspace"},
};

const TokenService* token_service(std::string_view connector) {
  for (const auto& service : token_services)
    if (service.id == connector) return &service;
  return nullptr;
}

// Every service a bot can be connected to (Mail asks for no sign-in and is in neither table), in
// the order of the alphabet.
std::vector<std::string_view> known_services() {
  std::vector<std::string_view> ids = {"applemail"};
  for (const auto& service : services) ids.push_back(service.id);
  for (const auto& service : token_services) ids.push_back(service.id);
  std::sort(ids.begin(), ids.end());
  return ids;
}

// A connector that is none of them, refused by `connect` with the list.
base::Error unknown_service(std::string_view connector) {
  return wrong_value(orbrand_i18n::CURRENT.get(), "connect", connector, Takes::service,
                     fmt::format("{}", fmt::join(known_services(), ", ")));
}

base::Result<const Service*> Service::of(std::string_view connector) {
  for (const auto& service : services)
    if (service.id == connector) return &service;
  return unknown_service(connector);
}

// The vault service holding the connector's secret; none for a connector without one (Mail on
// Mac, the test mailbox).
std::optional<std::string_view> vault_service_of(std::string_view connector) {
  if (const auto* service = token_service(connector)) return service->vault_service;
  if (auto service = Service::of(connector)) return (*service)->vault_service;
  return std::nullopt;
}

constexpr std::string_view workspace_account = "Tavik Workspace";
constexpr std::string_view mail_account = "Mail";
constexpr std::string_view github_token_page =
    "https://github.com/settings/personal-access-tokens/new?name=Orbrand&description=For%20a%20Orbrand%20bot"
    "&expires_in=90&issues=write&pull_requests=read&contents=read&metadata=read";

// A vault item to delete once the store is released.
struct VaultItem {
  std::string_view service;
  std::string account;
};

// The audit entry of a connection change, in the transaction of the change it tells of, so that a
// stop between the two cannot leave one without the other; a failed entry is only logged.
void connection_entry(orbrand_store::Store& store, const std::string& bot, const std::string& text, bool ok) {
  const orbrand_store::AuditEntry entry{.kind = "connection", .bot_id = bot, .detail = text, .ok = ok};
  if (auto written = store.audit(entry); !written) log()->error("audit log: {}", written.error().to_string());
}

// Stores the bot's connection with its "connected" entry, both or neither.
base::Result<void> connect_with_entry(orbrand_store::Store& store, const std::string& bot, std::string_view connector,
                                      std::string_view account, const std::string& connected) {
  return store.together([&]() -> base::Result<void> {
    TRY(store.set_connection(bot, connector, account));
    connection_entry(store, bot, connected, true);
    return {};
  });
}

// Removes the bot's other mail connections; the items whose account no bot uses any more are
// added to `unused`. Called with the store locked.
base::Result<void> remove_other_mail(orbrand_store::Store& store, const std::string& bot, std::string_view keep,
                                     std::vector<VaultItem>& unused) {
  for (std::string_view other : {"gmail", "outlook", "applemail"}) {
    if (other == keep) continue;
    const auto removed = TRY(store.remove_connection(bot, other));
    if (!removed || removed->still_used) continue;
    if (auto service = Service::of(other)) unused.push_back({(*service)->vault_service, removed->account});
  }
  return {};
}

base::Result<void> delete_items(orbrand_vault::Vault& vault, const std::vector<VaultItem>& items) {
  for (const auto& item : items) TRY(vault.delete_(item.service, item.account));
  return {};
}

// The permissions the app registration must grant for the service, as Entra ID names them: the
// service's own first, then the two every Microsoft sign-in asks for.
std::string permissions_of(const Service& service) {
  constexpr std::string_view common[] = {"User.Read", "offline_access"};
  std::vector<std::string_view> names;
  for (auto scope : service.scopes)
    if (!scope.empty() && std::find(std::begin(common), std::end(common), scope) == std::end(common))
      names.push_back(scope);
  for (auto scope : common)
    if (std::find(service.scopes.begin(), service.scopes.end(), scope) != service.scopes.end()) names.push_back(scope);
  return fmt::format("{}", fmt::join(names, ", "));
}

std::string names_of(const std::vector<MailAccount>& accounts) {
  std::vector<std::string_view> names;
  for (const auto& account : accounts) names.push_back(account.name);
  return fmt::format("{}", fmt::join(names, ", "));
}

}  // namespace

base::Result<std::string> Engine::connect(const std::string& bot, const std::string& connector) {
  if (connector == "applemail" && !services_->mail_available()) {
    // Said at once: the check in the background could only fail, and later.
    return base::fail(text_of("daemon.connect.mail_unavailable", {{"service", text_of("daemon.connector.applemail")}}));
  }
  TRY(known_bot(bot));
  if (connector == "applemail") {
    TRY(attempts_.start(nullptr, [this, bot] { finish_mail_check(bot); }));
    return std::string();
  }
  if (connector == "github") {
    return std::string(github_token_page);
  }
  // The other services that take a pasted token have no page to sign in on: only the token does.
  if (token_service(connector) != nullptr)
    return base::fail(text_of(connector == "vendra" ? "daemon.connect.vendra_api_token" : "daemon.connect.workspace_token"));
  const Service& service = *TRY(Service::of(connector));
  if (!services_->has_client(service.provider)) {
    const bool google = service.provider == Provider::Google;
    const auto path = home_ / (google ? "google.json" : "microsoft.json");
    if (google) return base::fail(text_of("daemon.connect.google_not_set_up", {{"path", path.string()}}));
    return base::fail(text_of("daemon.connect.microsoft_not_set_up",
                              {{"permissions", permissions_of(service)}, {"path", path.string()}}));
  }
  std::vector<std::string> scopes;
  for (auto scope : service.scopes)
    if (!scope.empty()) scopes.emplace_back(scope);
  std::shared_ptr<PendingSignIn> pending = TRY(services_->begin(service.provider, scopes));
  std::string url = pending->url();
  auto finish = [this, bot, connector, pending] { finish_sign_in(bot, connector, *pending); };
  if (auto started = attempts_.start(pending, std::move(finish)); !started) {
    pending->cancel();
    return std::move(started).error();
  }
  return url;
}

void Engine::finish_sign_in(const std::string& bot, const std::string& connector, PendingSignIn& pending) {
  const Service& service = *Service::of(connector).value();
  auto signed_in = [&]() -> base::Result<std::string> {
    const auto tokens = TRY(pending.finish(std::chrono::seconds(600)));
    if (!tokens.refresh)
      return base::fail(text_of("daemon.connect.no_lasting_access", {{"service", service.label}}));
    const std::string address = TRY(service.provider == Provider::Google
                                         ? services_->gmail_profile_address(tokens.access)
                                         : services_->outlook_profile_address(tokens.access));
    TRY(vault_->set(service.vault_service, address, *tokens.refresh));
    // Teams stands beside the mail connections; Gmail and Outlook replace the bot's other one.
    if (connector != "teams") {
      std::vector<VaultItem> unused;
      auto removed = with_store(
          [&](orbrand_store::Store& store) { return remove_other_mail(store, bot, connector, unused); });
      TRY(delete_items(*vault_, unused));
      TRY(std::move(removed));
    }
    TRY(with_store([&](orbrand_store::Store& store) {
      return connect_with_entry(store, bot, connector, address,
                            text_of("daemon.connect.connected", {{"service", service.label}, {"address", address}}));
    }));
    return address;
  }();
  const std::string text =
      signed_in ? text_of("daemon.connect.connected", {{"service", service.label}, {"address", *signed_in}})
                : text_of("daemon.connect.failed",
                          {{"service", service.label}, {"error", signed_in.error().to_string()}});
  if (!signed_in) audit_connection(bot, text, false);
  if (auto appended = append_notice(*shared_, bot, text, !signed_in.ok()); !appended)
    log()->error("bot {}: {}", bot, appended.error().to_string());
  connections_changed(bot);
}

void Engine::finish_mail_check(const std::string& bot) {
  const std::string label = text_of("daemon.connector.applemail");
  auto checked = [&]() -> base::Result<std::string> {
    const auto accounts = TRY(services_->mail_accounts());
    if (accounts.empty()) return base::fail(text_of("daemon.connect.mail_no_accounts"));
    std::vector<VaultItem> unused;
    auto removed = with_store([&](orbrand_store::Store& store) -> base::Result<void> {
      TRY(remove_other_mail(store, bot, "applemail", unused));
      return {};
    });
    TRY(delete_items(*vault_, unused));
    TRY(std::move(removed));
    const std::string names = names_of(accounts);
    TRY(with_store([&](orbrand_store::Store& store) {
      return connect_with_entry(store, bot, "applemail", mail_account,
                            text_of("daemon.connect.connected", {{"service", label}, {"address", names}}));
    }));
    return names;
  }();
  const std::string text =
      checked ? text_of("daemon.connect.connected", {{"service", label}, {"address", *checked}})
              : text_of("daemon.connect.failed", {{"service", label}, {"error", checked.error().to_string()}});
  if (!checked) audit_connection(bot, text, false);
  if (auto appended = append_notice(*shared_, bot, text, !checked.ok()); !appended)
    log()->error("bot {}: {}", bot, appended.error().to_string());
  connections_changed(bot);
}

base::Result<std::string> Engine::connect_token(const std::string& bot, const std::string& connector,
                                                const std::string& pasted) {
  const TokenService* service = token_service(connector);
  if (!service) {
    std::vector<std::string_view> ids;
    for (const auto& one : token_services) ids.push_back(one.id);
    // Named by the request it came in (`connect` has its own refusal, with every service).
    return wrong_value(orbrand_i18n::CURRENT.get(), "connect_token", connector, Takes::token_service,
                       fmt::format("{}", fmt::join(ids, ", ")));
  }
  TRY(with_store([&](orbrand_store::Store& store) { return store.bot(bot); }));

  // The account and the vault value, once the service took what was pasted.
  struct Checked {
    std::string account;
    std::string secret;
  };
  auto checked = [&]() -> base::Result<Checked> {
    if (connector == "github") {
      const std::string token(base::utf8::trim_white_space(pasted));
      return Checked{TRY(services_->github_profile_login(token)), token};
    }
    if (connector == "vendra") {
      auto parsed = services_->vendra_parse_pasted(pasted);
      if (!parsed) return base::fail(text_of("daemon.connect.vendra_api_token"));
      if (!parsed->url) {
        const auto linked = orbrand_engine::vendra::settings(home_);
        if (!linked) return base::fail(text_of("daemon.connect.vendra_api_url"));
        parsed->url = linked->server;
      }
      const std::string account = TRY(services_->vendra_whoami(*parsed->url, parsed->token));
      return Checked{account, services_->vendra_secret(*parsed->url, parsed->token)};
    }
    auto parsed = services_->workspace_parse_pasted(pasted);
    if (!parsed) return base::fail(text_of("daemon.connect.workspace_token"));
    TRY(services_->workspace_try_token(parsed->token, parsed->url));
    return Checked{std::string(workspace_account), services_->workspace_secret(*parsed)};
  }();
  if (!checked) {
    const std::string text =
        text_of("daemon.connect.failed", {{"service", service->label}, {"error", checked.error().to_string()}});
    audit_connection(bot, text, false);
    return base::fail(text);
  }

  TRY(vault_->set(service->vault_service, checked->account, checked->secret));
  const std::string text =
      connector == "workspace"
          ? text_of("daemon.connect.connected_workspace")
          : text_of("daemon.connect.connected", {{"service", service->label}, {"address", checked->account}});
  std::vector<VaultItem> unused;
  TRY(with_store([&](orbrand_store::Store& store) -> base::Result<void> {
    if (connector == "workspace") return connect_with_entry(store, bot, connector, workspace_account, text);
    const auto old = TRY(store.connection(bot, connector));
    TRY(connect_with_entry(store, bot, connector, checked->account, text));
    if (old && *old != checked->account && !TRY(store.connection_used(connector, *old)))
      unused.push_back({service->vault_service, *old});
    return {};
  }));
  TRY(delete_items(*vault_, unused));

  TRY(append_notice(*shared_, bot, text, false));
  connections_changed(bot);
  return std::move(checked->account);
}

base::Result<void> Engine::disconnect(const std::string& bot, const std::string& connector) {
  // Any word is taken, for any bot id: a bot or a service with no such connection removes nothing
  // and is answered ok.
  std::string text;
  using Removed = std::optional<orbrand_store::RemovedConnection>;
  const auto removed = TRY(with_store([&](orbrand_store::Store& store) -> base::Result<Removed> {
    Removed removed;
    TRY(store.together([&]() -> base::Result<void> {
      removed = TRY(store.remove_connection(bot, connector));
      if (!removed) return {};
      text = text_of("daemon.connect.disconnected", {{"connector", connector}, {"account", removed->account}});
      connection_entry(store, bot, text, true);
      return {};
    }));
    return removed;
  }));
  if (!removed) {
    connections_changed(bot);
    return {};
  }
  if (!removed->still_used) {
    if (const auto service = vault_service_of(connector)) TRY(vault_->delete_(*service, removed->account));
  }
  TRY(append_notice(*shared_, bot, text, false));
  connections_changed(bot);
  return {};
}

base::Result<std::vector<orbrand_ipc::Connection>> Engine::connections(const std::string& bot) {
  // An unknown bot has no connections, as a bot without any: a list that races a deletion is
  // empty. Only connecting refuses a bot that is not there.
  return with_store([&](orbrand_store::Store& store) { return store.connections(bot); });
}

void Engine::audit_connection(const std::string& bot, const std::string& text, bool ok) {
  with_store([&](orbrand_store::Store& store) { connection_entry(store, bot, text, ok); });
}

void Engine::connections_changed(const std::string& bot) {
  // Read bare: a bot that is gone still has its (empty) list sent.
  if (auto now = with_store([&](orbrand_store::Store& store) { return store.connections(bot); }))
    shared_->emit(orbrand_ipc::Event(orbrand_ipc::Event::Connections{bot, std::move(*now)}));
  restart_idle_agent(bot);
}

}  // namespace orbrandd
