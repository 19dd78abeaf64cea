/*
 * Links the daemon to a Vendra server: connect registers the bots there, then stores the token in
 * the vault and the settings in the home folder, and a background thread runs one session after
 * another while those settings can be read. The thread reads the file anew for each session, and a
 * running session ends when the file no longer matches, so connect and disconnect need no signal
 * to the thread. status_ is shared by callers and the thread under its own lock; stop_mutex_
 * guards the thread handle and the stop flag.
 */
#include "orbrand_engine/vendra.hpp"

#include <pthread.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <limits>
#include <utility>

#include "agent/files.hpp"
#include "base/json.hpp"
#include "base/start_thread.hpp"
#include "base/utf8.hpp"
#include "base/uuid.hpp"
#include "log.hpp"
#include "orbrand_engine/shared.hpp"
#include "orbrand_i18n/lookup.hpp"
#include "orbrand_vault/vault.hpp"

// The token is not part of this record: connect puts it in the vault, under the server named here.
template <>
inline constexpr auto base::json::describe<orbrand_engine::vendra::Settings> =
    base::json::record("Settings", base::json::field("server", &orbrand_engine::vendra::Settings::server),
                       base::json::field("daemon_id", &orbrand_engine::vendra::Settings::daemon_id),
                       base::json::field("name", &orbrand_engine::vendra::Settings::name))
        .without_array_form();

namespace orbrand_engine::vendra {
namespace {

using detail::log;

// Far beyond any useful tick, and small enough that every timer made from it stays in range.
constexpr std::uint64_t longest_tick_ms = 1'000'000'000'000ULL;

// The server's text is also the vault key and part of the settings comparison, so one server
// should have one spelling: " host// " becomes "host". The result is a view into the argument.
std::string_view trim_server(std::string_view server) {
  server = base::utf8::trim_white_space(server);
  while (!server.empty() && server.back() == '/') server.remove_suffix(1);
  return server;
}

}  // namespace

std::filesystem::path settings_path(const std::filesystem::path& home) { return home / "vendra.json"; }

// A missing file, invalid UTF-8 and JSON that does not fit Settings all read as no settings.
// connect then makes a new daemon id, and the thread waits without starting a session.
std::optional<Settings> settings(const std::filesystem::path& home) {
  auto text = agent::detail::small_file(settings_path(home), 1 << 20);
  if (!text || !base::utf8::is_valid(*text)) return std::nullopt;
  auto read = base::json::read<Settings>(*text);
  if (!read) return std::nullopt;
  return std::move(read).value();
}

base::Result<void> write_settings(const std::filesystem::path& home, const Settings& settings) {
  const auto folder = TRY(base::Folder::open(home));
  return agent::detail::replace_file(folder, settings_path(home).filename().native(),
                                     base::json::write_pretty(settings) + "\n");
}

// Accepts decimal digits after at most one "+". "+250" gives 250 ms; "", "+", "-5" and "1.5" give
// the default. A number too big for 64 bits also gives the default, while one that fits is cut to
// longest_tick_ms. "0" is kept, and Session::run then makes its passes without waiting.
std::chrono::milliseconds tick_from(std::optional<std::string_view> value) {
  if (!value) return default_tick;
  std::string_view digits = *value;
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty()) return default_tick;
  std::uint64_t ms = 0;
  for (const char c : digits) {
    if (c < '0' || c > '9') return default_tick;
    const std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
    // Tests before multiplying, as unsigned overflow would wrap unnoticed. The largest value ends
    // in 5: after 1844674407370955161 a digit 5 still fits, while a 6 lowers the bound to
    // 1844674407370955160 and is refused.
    if (ms > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return default_tick;
    ms = ms * 10 + digit;
  }
  if (ms > longest_tick_ms) ms = longest_tick_ms;
  return std::chrono::milliseconds(static_cast<std::int64_t>(ms));
}

std::chrono::milliseconds tick_from_environment() {
  const char* value = std::getenv("ORBRAND_VENDRA_TICK_MS");
  if (!value) return tick_from(std::nullopt);
  return tick_from(std::string_view(value));
}

// Keeps the part before the first dot: "build-7.lan" gives "build-7". A name that is empty, blank,
// not UTF-8 or begins with a dot, such as ".lan", gives "orbrand".
std::string machine_name(std::string_view host_name) {
  const auto dot = host_name.find('.');
  if (dot != std::string_view::npos) host_name = host_name.substr(0, dot);
  if (!base::utf8::is_valid(host_name)) return "orbrand";
  host_name = base::utf8::trim_white_space(host_name);
  if (host_name.empty()) return "orbrand";
  return std::string(host_name);
}

std::string system_host_name() {
  // The buffer is zeroed and gethostname is told of one byte less, so the text ends in a zero byte
  // even when a long name is cut without one.
  char name[HOST_NAME_MAX + 1] = {};
  if (::gethostname(name, sizeof name - 1) != 0) return {};
  return std::string(name);
}

// The result is ASCII of at most 64 characters, one for each character read: "a b/é" gives
// "a-b--". An empty slug stays empty.
std::string safe_slug(std::string_view slug) {
  constexpr std::size_t longest = 64;
  std::string out;
  std::size_t at = 0;
  while (at < slug.size() && out.size() < longest) {
    // One "-" per character, however many bytes it takes; a bad sequence counts as one.
    const auto cp = base::utf8::decode(slug, at);
    const bool kept = cp && ((*cp >= 'a' && *cp <= 'z') || (*cp >= 'A' && *cp <= 'Z') ||
                             (*cp >= '0' && *cp <= '9') || *cp == '-' || *cp == '_' || *cp == '.');
    out += kept ? static_cast<char>(*cp) : '-';
  }
  return out;
}

// Removes the prefix as often as it is repeated, so "mcp__orbrand__mcp__orbrand__send" gives
// "send". The result is a view into the argument and lives no longer than its text.
std::string_view bare_tool_name(std::string_view name) {
  constexpr std::string_view prefix = "mcp__orbrand__";
  while (name.starts_with(prefix)) name.remove_prefix(prefix.size());
  return name;
}

// ---- the link

Link::Link(std::filesystem::path home, std::shared_ptr<orbrand_vault::Vault> vault, std::shared_ptr<Shared> shared,
           Options options)
    : home_(std::move(home)), vault_(std::move(vault)), shared_(std::move(shared)), options_(std::move(options)) {}

Link::~Link() { stop(); }

// Nothing is stored until the service has accepted the registration, so a refused one leaves the
// vault and the settings file as they were. The token is stored before the settings, because the
// thread may start a session as soon as it sees the file and then looks for the token in the
// vault.
base::Result<orbrand_ipc::VendraStatus> Link::connect(std::string_view given_server, std::string_view given_token) {
  const std::string server(trim_server(given_server));
  const std::string token(base::utf8::trim_white_space(given_token));
  if (!token.starts_with(token_prefix))
    return base::fail(orbrand_i18n::format(orbrand_i18n::CURRENT.get(), "daemon.connect.vendra_token", {}));

  Settings next;
  // An earlier daemon id and name are kept, so connecting again registers the same daemon instead
  // of a second one.
  if (auto current = settings(home_)) {
    next = std::move(*current);
  } else {
    next.daemon_id = base::Uuid::v4().to_string();
    next.name = machine_name(options_.host_name ? options_.host_name() : std::string());
  }
  next.server = server;

  auto client = TRY(orbrand_vendra::Client::create(server, given_token, options_.version, options_.call_limit));
  auto registered = client.register_agents(next.daemon_id, next.name, actors());
  if (!registered.ok()) return registered.failure().error();

  TRY(vault_->set(vault_service, server, token));
  TRY(write_settings(home_, next));

  auto status = status_.lock();
  status->server = server;
  status->workspace = registered.value().workspace.slug;
  status->error.reset();
  status->connected = true;
  return *status;
}

// The token goes first: if deleting it fails, the settings still name its server and the call can
// be repeated. Without readable settings only the status is cleared.
base::Result<void> Link::disconnect() {
  if (auto current = settings(home_)) {
    TRY(vault_->delete_(vault_service, current->server));
    std::error_code failed;
    // remove reports false without an error code when there was no file, which here means it went
    // away after being read just above.
    if (!std::filesystem::remove(settings_path(home_), failed)) {
      if (!failed) return base::fail("removing " + settings_path(home_).string() + ": the file is gone");
      return base::fail("removing " + settings_path(home_).string() + ": " + failed.message());
    }
  }
  *status_.lock() = orbrand_ipc::VendraStatus{};
  return {};
}

orbrand_ipc::VendraStatus Link::status() { return *status_.lock(); }

// The store is locked only for the read. A failed read gives an empty list, just as a store
// without bots does.
std::vector<orbrand_vendra::Actor> Link::actors() {
  auto bots = shared_->store()->lock()->bots();
  std::vector<orbrand_vendra::Actor> out;
  if (!bots) return out;
  out.reserve(bots.value().size());
  for (auto& bot : bots.value()) {
    orbrand_vendra::Actor actor{.external_id = std::move(bot.id), .name = std::move(bot.name), .description = {}};
    if (!bot.role.empty()) actor.description = std::move(bot.role);
    out.push_back(std::move(actor));
  }
  return out;
}

// Does nothing when the thread already runs, and also after stop(), since stopping_ is not set
// back here.
base::Result<void> Link::start() {
  std::lock_guard lock(stop_mutex_);
  if (thread_.joinable() || stopping_) return {};
  thread_ = TRY(base::start_thread([this] { thread_main(); }));
  return {};
}

// The handle is moved out under the lock but joined after it is released: the thread takes the
// same mutex in pause() and stopping(), so joining while holding it would deadlock. A second call
// finds no thread to join.
void Link::stop() {
  std::thread ending;
  {
    std::lock_guard lock(stop_mutex_);
    stopping_ = true;
    ending = std::move(thread_);
  }
  stop_changed_.notify_all();
  if (ending.joinable()) ending.join();
}

// Returns true when the whole time passed and false once a stop is asked for. The flag is tested
// under the mutex, so a stop set just before the wait is not missed and a spurious wake-up does
// not end it.
bool Link::pause(std::chrono::milliseconds length) {
  std::unique_lock lock(stop_mutex_);
  stop_changed_.wait_for(lock, length, [this] { return stopping_; });
  return !stopping_;
}

bool Link::stopping() {
  std::lock_guard lock(stop_mutex_);
  return stopping_;
}

void Link::thread_main() {
  pthread_setname_np(pthread_self(), "vendra");
  // Answers already handled outlive each session, so a new session never handles one twice.
  std::set<std::string> handled;
  // The wait follows a failed session, one ended by changed settings and a look that found no
  // settings; with a tick of 200 ms it is 2 s.
  const auto between_sessions = options_.tick * 10;
  while (!stopping()) {
    if (auto found = settings(home_)) {
      // A session that ends without an error leaves the status as it is. After a failure the error
      // text stays there until a later session or connect registers again.
      auto ended = Session::run(*this, *found, handled);
      if (!ended) {
        const std::string text = ended.error().to_string();
        log()->warn("vendra: {}", text);
        auto status = status_.lock();
        status->connected = false;
        status->error = text;
      }
    }
    if (!pause(between_sessions)) break;
  }
}

}  // namespace orbrand_engine::vendra
