// The notifier: desktop banners through notify-send and ntfy pushes, one thread per notification.

#include "orbrand_engine/notify.hpp"

#include <curl/curl.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <utility>
#include <vector>

#include "base/curl.hpp"
#include "base/spawn.hpp"
#include "base/thread_set.hpp"
#include "base/utf8.hpp"
#include "log.hpp"
#include "orbrand_i18n/lang.hpp"
#include "orbrand_i18n/lookup.hpp"
#include "tavik_provider/find_executable.hpp"

// POSIX leaves it to the program to declare this; `system_notification` passes it on to the child.
extern char** environ;

namespace orbrand_engine::notify {
namespace {

// What the push says, in the key order ntfy's JSON publishing shows it.
struct PushButton {
  std::string action;  // "http" or "view"
  std::string label;
  std::string url;
  // Set for "http" buttons only, with the body they post; a "view" button just opens its address.
  std::optional<std::string> method;
  std::optional<std::string> body;
  bool clear = true;
};

// The topic travels in the body, so the push is posted to the server's own address and not to one
// per topic.
struct PushBody {
  std::string topic;
  std::string title;
  std::string message;
  std::vector<std::string> tags;
  std::optional<std::string> click;
  std::optional<std::vector<PushButton>> actions;
};

}  // namespace
}  // namespace orbrand_engine::notify

// A specialization must stand in a namespace that encloses the template's own, which is why the
// notify namespace is closed above and opened again below.
template <>
inline constexpr auto base::json::describe<orbrand_engine::notify::PushButton> = base::json::record(
    "PushButton", base::json::field("action", &orbrand_engine::notify::PushButton::action),
    base::json::field("label", &orbrand_engine::notify::PushButton::label),
    base::json::field("url", &orbrand_engine::notify::PushButton::url),
    base::json::field("method", &orbrand_engine::notify::PushButton::method, base::json::omit_when_absent),
    base::json::field("body", &orbrand_engine::notify::PushButton::body, base::json::omit_when_absent),
    base::json::field("clear", &orbrand_engine::notify::PushButton::clear));

template <>
inline constexpr auto base::json::describe<orbrand_engine::notify::PushBody> = base::json::record(
    "PushBody", base::json::field("topic", &orbrand_engine::notify::PushBody::topic),
    base::json::field("title", &orbrand_engine::notify::PushBody::title),
    base::json::field("message", &orbrand_engine::notify::PushBody::message),
    base::json::field("tags", &orbrand_engine::notify::PushBody::tags),
    base::json::field("click", &orbrand_engine::notify::PushBody::click, base::json::omit_when_absent),
    base::json::field("actions", &orbrand_engine::notify::PushBody::actions, base::json::omit_when_absent));

namespace orbrand_engine::notify {

using detail::log;

namespace {

// A banner shows a few lines; longer texts are cut so the arguments stay far below the kernel's
// limit on one argument (128 KiB), even after escaping.
constexpr std::size_t banner_title_limit = 1024;
// Escaping makes one byte at most five (`&` becomes `&amp;`), so 16 KiB grows to about 80 KiB.
constexpr std::size_t banner_message_limit = 16 * 1024;

// Valid UTF-8 without NUL (which would end an argument early), at most `limit` bytes cut on a
// character boundary.
std::string argument_text(std::string_view text, std::size_t limit) {
  // Repaired first, so that the loop walks over whole characters.
  std::string repaired = base::utf8::repair(text);
  std::string out;
  out.reserve(std::min(repaired.size(), limit));
  std::size_t pos = 0;
  while (pos < repaired.size()) {
    const std::size_t start = pos;
    const auto cp = base::utf8::decode(repaired, pos);
    // A NUL is written as the replacement character, which takes three bytes instead of one; the
    // limit must count what is written.
    const std::size_t width = (cp && *cp == 0) ? 3 : pos - start;
    if (out.size() + width > limit) {
      out += "…";
      break;
    }
    if (cp && *cp == 0)
      base::utf8::append(out, base::utf8::replacement);
    else
      out.append(repaired, start, pos - start);
  }
  return out;
}

// Waits for the child until the deadline; kills its process group and reaps it after that.
// Whether it exited with status 0 in time.
bool wait_for_exit(pid_t pid, std::chrono::steady_clock::time_point deadline) {
  // The pause doubles from 1 ms up to 50 ms, so a quick child is noticed at once and a slow one
  // costs little polling.
  auto pause = std::chrono::milliseconds(1);
  for (;;) {
    int status = 0;
    const pid_t got = ::waitpid(pid, &status, WNOHANG);
    if (got == pid) return WIFEXITED(status) && WEXITSTATUS(status) == 0;
    // Any failure other than an interruption means there is no child to wait for, so nothing is
    // killed.
    if (got < 0 && errno != EINTR) return false;
    // Tested after the look at the child, so one that has already ended counts as in time even at
    // the deadline.
    if (std::chrono::steady_clock::now() >= deadline) break;
    std::this_thread::sleep_for(pause);
    pause = std::min(pause * 2, std::chrono::milliseconds(50));
  }
  ::kill(-pid, SIGKILL);
  // The blocking wait collects the killed child, which would otherwise remain as a zombie; a
  // signal that interrupts it only starts the wait again.
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return false;
}

// Only plain http and https addresses with a host, written in ASCII without spaces, are pushed
// to; anything else is refused before libcurl could guess a scheme or look a name up.
base::Result<void> check_server(std::string_view server) {
  const auto refuse = [&] {
    return base::fail("the server address \"" + base::utf8::repair(server) + "\" is not an http or https address");
  };
  // Read as unsigned, so that bytes from 0x80 up fail the upper test instead of turning negative.
  for (const unsigned char c : server)
    if (c <= 32 || c >= 127) return refuse();
  std::string_view rest;
  if (server.starts_with("https://"))
    rest = server.substr(8);
  else if (server.starts_with("http://"))
    rest = server.substr(7);
  else
    return refuse();
  if (rest.empty() || rest.front() == '/' || rest.front() == ':' || rest.front() == '?' || rest.front() == '#')
    return refuse();
  return {};
}

// Builds one of three pushes: a plain message when there is nothing to decide, one button that
// opens the phone page when a phone is paired, or two buttons that answer directly.
PushBody push_body(const NtfySettings& settings, const Notification& notification, bool paired) {
  PushBody body{settings.topic, base::utf8::repair(notification.title), base::utf8::repair(notification.message),
                {"robot"}, std::nullopt, std::nullopt};
  if (!notification.action) return body;
  const std::string& id = *notification.action;
  const auto lang = orbrand_i18n::CURRENT.get();
  if (paired) {
    // The id goes after the `#`, a part that browsers keep to themselves and do not send to the
    // page's server.
    const std::string page = phone_page() + "#a=" + id;
    body.click = page;
    body.actions = std::vector<PushButton>{
        {"view", orbrand_i18n::lookup(lang, "daemon.approval.open"), page, std::nullopt, std::nullopt, true}};
  } else {
    // Without a paired phone the answer comes back over ntfy: the buttons post to a second topic,
    // so `alerts` is answered on `alerts-reply`. For the id 7 the text is `approve 7` or `reject
    // 7`, and whatever reads that topic depends on this form.
    const std::string reply = settings.server + "/" + settings.topic + "-reply";
    body.actions = std::vector<PushButton>{
        {"http", orbrand_i18n::lookup(lang, "daemon.approval.approve"), reply, "POST", "approve " + id, true},
        {"http", orbrand_i18n::lookup(lang, "daemon.approval.reject"), reply, "POST", "reject " + id, true}};
  }
  return body;
}

}  // namespace

// The environment variable replaces the built-in page. A value that is not valid UTF-8 is ignored,
// since the address ends up in JSON.
std::string phone_page() {
  if (const char* given = std::getenv("ORBRAND_PHONE_PAGE"); given && base::utf8::is_valid(given))
    return given;
  return std::string(maker_phone_page);
}

// Escapes the body, which notification servers may read as markup and in which notify-send reads
// backslash escapes. The input is walked once, so the `&` of an inserted `&lt;` is not escaped
// again: `a<b` becomes `a&lt;b`.
std::string banner_body(std::string_view message) {
  std::string out;
  out.reserve(message.size());
  for (const char c : message) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      default: out += c;
    }
  }
  return out;
}

// True only if notify-send was found, started and ended with status 0 within the limit.
bool system_notification(std::string_view title, std::string_view message, std::chrono::milliseconds limit) {
  const auto program = tavik_provider::find_executable("notify-send", {});
  if (!program) {
    log()->debug("notification: notify-send is not on PATH");
    return false;
  }
  // The `--` ends the options, so a title that starts with a dash is not taken for one. Only the
  // message is escaped, as the title is not markup.
  std::vector<std::string> args{program->string(), "-a", "Orbrand", "--", argument_text(title, banner_title_limit),
                                banner_body(argument_text(message, banner_message_limit))};
  auto argv = base::spawn_pointers(args);
  base::Spawn child;
  child.open(STDIN_FILENO, "/dev/null", O_RDONLY).open(STDOUT_FILENO, "/dev/null", O_WRONLY);
  // The group of its own is what lets `wait_for_exit` kill the child together with whatever it
  // started, without touching this process.
  child.open(STDERR_FILENO, "/dev/null", O_WRONLY).own_group();
  // Nothing else of this process's goes with it, whatever flags a library opened it with, and it
  // goes with this process, which bounds it in time.
  child.close_from(STDERR_FILENO + 1).die_with_parent();
  pid_t pid = -1;
  // Taken before the start, so the time spent starting counts against the limit.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  const int code = child.start(&pid, args[0].c_str(), argv.data(), environ);
  if (code != 0) {
    // notify-send found but not started: the user out of processes, say, which the banner's
    // absence alone would not tell.
    log()->warn("notification: starting {}: {}", args[0], std::strerror(code));
    return false;
  }
  return wait_for_exit(pid, deadline);
}

// What the sends share: the settings, the counters, the libcurl share handle and the send
// threads still running.
struct Notifier::Core {
  Options options;
  // Guards the settings and the watchers. The options need no lock, being written only in the
  // constructor, before a send can start.
  mutable std::mutex settings_mutex;
  std::optional<NtfySettings> settings;
  std::vector<std::function<void()>> watchers;  // under settings_mutex
  // Both are handed out by reference and changed from outside without the mutex, hence atomic.
  std::atomic<unsigned> present{0};
  std::atomic<bool> paired{false};

  // Made by whichever push comes first; connections and DNS answers are shared, each push uses
  // an easy handle of its own.
  std::once_flag share_once;
  CURLSH* share = nullptr;
  // One mutex for each kind of shared data, picked by the number libcurl passes, so that a DNS
  // lookup need not wait for the connection cache.
  std::array<std::mutex, CURL_LOCK_DATA_LAST> share_locks;

  base::ThreadSet threads;

  ~Core() {
    // No send may still use the share handle below.
    threads.join_all();
    if (share) curl_share_cleanup(share);
  }

  // libcurl calls this and `unlock` as a pair at moments of its own choosing, so the mutex is
  // locked by hand and not by a guard. `self` is the core given as user data.
  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* self) {
    static_cast<Core*>(self)->share_locks[static_cast<std::size_t>(data)].lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* self) {
    static_cast<Core*>(self)->share_locks[static_cast<std::size_t>(data)].unlock();
  }

  // Tried once only: if the handle cannot be made it stays null, and `publish` then sends without
  // sharing.
  CURLSH* shared_handle() {
    std::call_once(share_once, [this] {
      base::curl::global_init();
      share = curl_share_init();
      if (!share) return;
      // libcurl does no locking of its own on a share handle, and pushes run on several threads,
      // so both functions are set before anything is shared.
      curl_share_setopt(share, CURLSHOPT_LOCKFUNC, &Core::lock);
      curl_share_setopt(share, CURLSHOPT_UNLOCKFUNC, &Core::unlock);
      curl_share_setopt(share, CURLSHOPT_USERDATA, this);
      curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
      curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
      curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
    });
    return share;
  }

  // Returns a copy, so that no push holds the mutex while it waits for the network.
  std::optional<NtfySettings> current() const {
    std::lock_guard lock(settings_mutex);
    return settings;
  }

  // Uses the settings passed in and not those in force, so settings can be tried before they are
  // set. A refused address, an unfit token, a failed transfer and a status of 400 or more all come
  // back as errors.
  base::Result<void> publish(const NtfySettings& with, const Notification& notification) {
    if (auto checked = check_server(with.server); !checked) return checked;
    std::unique_ptr<curl_slist, base::curl::ListFree> headers;
    const auto add_header = [&](const std::string& line) {
      headers.reset(curl_slist_append(headers.release(), line.c_str()));
    };
    add_header("Content-Type: application/json");
    if (with.token) {
      // A line break in the token would start another header.
      if (!base::curl::header_value_safe(*with.token)) return base::fail("the access token is not a valid header value");
      add_header("Authorization: Bearer " + *with.token);
    }
    const std::string body = base::json::write(push_body(with, notification, paired.load()));

    base::curl::global_init();
    std::unique_ptr<CURL, base::curl::EasyClose> easy(curl_easy_init());
    if (!easy) return base::fail("building the HTTP request: out of memory");
    std::string answer;
    if (CURLSH* handle = shared_handle()) curl_easy_setopt(easy.get(), CURLOPT_SHARE, handle);
    curl_easy_setopt(easy.get(), CURLOPT_URL, with.server.c_str());
    curl_easy_setopt(easy.get(), CURLOPT_PROTOCOLS_STR, "http,https");
    // The connections the share handle keeps would otherwise be inherited by every child the
    // daemon starts later (agents, browsers).
    curl_easy_setopt(easy.get(), CURLOPT_OPENSOCKETFUNCTION, &base::curl::open_cloexec_socket);
    // Without this libcurl may use signals for its timeouts, which does not go together with
    // several threads.
    curl_easy_setopt(easy.get(), CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy.get(), CURLOPT_HTTPHEADER, headers.get());
    // libcurl keeps the pointer and not a copy, so `body` must live until the transfer is over;
    // the same holds for the header list.
    curl_easy_setopt(easy.get(), CURLOPT_POSTFIELDS, body.c_str());
    curl_easy_setopt(easy.get(), CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    // Bounds the whole transfer, from the name lookup to the end of the answer.
    curl_easy_setopt(easy.get(), CURLOPT_TIMEOUT_MS, static_cast<long>(options.limit.count()));
    curl_easy_setopt(easy.get(), CURLOPT_WRITEFUNCTION, base::curl::collect);
    curl_easy_setopt(easy.get(), CURLOPT_WRITEDATA, &answer);
    const CURLcode code = curl_easy_perform(easy.get());
    if (code != CURLE_OK) return base::fail(std::string("sending to ") + with.server + ": " + curl_easy_strerror(code));
    long status = 0;
    curl_easy_getinfo(easy.get(), CURLINFO_RESPONSE_CODE, &status);
    // libcurl counts an answer such as 404 as a completed transfer, so the status is checked here.
    // The answer is cut at 200 bytes, possibly inside a character, and so is repaired.
    if (status >= 400) {
      std::string said = base::utf8::repair(answer.substr(0, 200));
      return base::fail(with.server + " answered with status " + std::to_string(status) +
                        (said.empty() ? "" : ": " + said));
    }
    return {};
  }

  // The push with the settings now in force; whether it reached the server.
  bool push(const Notification& notification) {
    // Having no settings is the normal state without ntfy, so it gives false without a warning.
    const auto with = current();
    if (!with) return false;
    auto sent = publish(*with, notification);
    if (!sent) log()->warn("ntfy: {}", sent.error().to_string());
    return sent.ok();
  }

};

// The thread holds the core and not the notifier, so a send may outlast the notifier that began
// it. Exceptions are caught here because one that left the thread would end the process.
bool Notifier::start_send(std::function<void()> work) {
  const auto core = core_;
  const bool started = core->threads.start([core, work = std::move(work)] {
    try {
      work();
    } catch (const std::exception& failure) {
      log()->warn("notification: {}", failure.what());
    } catch (...) {
      log()->warn("notification: an exception of unknown kind");
    }
  });
  if (!started) log()->warn("notification: no thread to send it");
  return started;
}

// `ORBRAND_NOTIFY=off` turns off the banners only; pushes depend on the ntfy settings alone.
std::shared_ptr<Notifier> Notifier::make(std::optional<NtfySettings> settings) {
  const char* notify = std::getenv("ORBRAND_NOTIFY");
  Options options;
  options.banners = !(notify && std::string_view(notify) == "off");
  return std::make_shared<Notifier>(std::move(options), std::move(settings));
}

Notifier::Notifier() : Notifier(Options{}, std::nullopt) {}

Notifier::Notifier(Options options, std::optional<NtfySettings> settings) : core_(std::make_shared<Core>()) {
  core_->options = std::move(options);
  core_->settings = std::move(settings);
}

// Gives up the notifier's hold on the core; sends still running keep theirs.
Notifier::~Notifier() = default;

std::optional<NtfySettings> Notifier::ntfy() const { return core_->current(); }

void Notifier::set_ntfy(std::optional<NtfySettings> settings) {
  // The watchers are copied under the lock and called after it is released, so one of them may
  // call `ntfy` or `watch_ntfy` without locking itself out.
  std::vector<std::function<void()>> watchers;
  {
    std::lock_guard lock(core_->settings_mutex);
    core_->settings = std::move(settings);
    watchers = core_->watchers;
  }
  for (const auto& changed : watchers) changed();
}

// The function is called on later changes, not for the settings already in force.
void Notifier::watch_ntfy(std::function<void()> changed) {
  std::lock_guard lock(core_->settings_mutex);
  core_->watchers.push_back(std::move(changed));
}

bool Notifier::banners() const noexcept { return core_->options.banners; }
std::atomic<unsigned>& Notifier::presence() noexcept { return core_->present; }
std::atomic<bool>& Notifier::paired() noexcept { return core_->paired; }
bool Notifier::user_present() const noexcept { return core_->present.load() > 0; }

// The witness runs on the caller's thread before anything is sent. The banner and then the push
// follow on one thread, and `follow_up` hears true if either got through.
void Notifier::send_then(Notification notification, FollowUp follow_up) {
  if (core_->options.witness) core_->options.witness(notification);
  auto work = [core = core_, notification = std::move(notification), follow_up]() mutable {
    bool reached = false;
    if (core->options.banners)
      reached = system_notification(notification.title, notification.message, core->options.limit);
    if (core->push(notification)) reached = true;
    if (follow_up) follow_up(reached);
  };
  // When no thread could be started, `follow_up` is called right here on the caller's thread. That
  // is why the work above holds a copy of it and does not take it over.
  if (!start_send(std::move(work)) && follow_up) follow_up(false);
}

// Sends the push alone, without a banner, and the caller is not told whether it arrived.
void Notifier::send_to_phone(Notification notification) {
  if (core_->options.witness) core_->options.witness(notification);
  start_send([core = core_, notification = std::move(notification)] { core->push(notification); });
}

// Runs on the caller's thread and blocks until the server answers or the time limit is reached.
base::Result<void> Notifier::publish(const NtfySettings& settings, const Notification& notification) {
  return core_->publish(settings, notification);
}

bool Notifier::wait_idle(std::chrono::milliseconds limit) {
  return core_->threads.wait_idle(limit);
}

}  // namespace orbrand_engine::notify
