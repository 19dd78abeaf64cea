// The phone listener: the reply topic's JSON stream, line by line, reconnecting for ever.

#include "orbrand_engine/phone_listener.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string_view>

#include "base/curl.hpp"
#include "base/join_later.hpp"
#include "base/start_thread.hpp"
#include "base/utf8.hpp"
#include "log.hpp"
#include "orbrand_engine/notify.hpp"

namespace orbrand_engine::notify {

using detail::log;

namespace {

// Message ids go back into the address unescaped, so only the letters ntfy uses are taken.
bool plain_id(std::string_view id) {
  return !id.empty() && id.size() <= 64 && std::all_of(id.begin(), id.end(), [](unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
  });
}

}  // namespace

struct PhoneListener::Core {
  std::shared_ptr<Notifier> notifier;
  Handler handler;
  Options options;
  std::string since = "all";
  mutable std::mutex mutex;
  std::condition_variable wake;
  bool stop = false;
  bool settings_changed = false;

  bool stopping() const {
    std::lock_guard lock(mutex);
    return stop;
  }
  // Sleeps up to `pause` unless stopped; whether to go on.
  bool pause(std::chrono::milliseconds pause) {
    std::unique_lock lock(mutex);
    wake.wait_for(lock, pause, [&] { return stop; });
    return !stop;
  }
  // Sleeps until the push settings change or the listener stops; whether to go on.
  bool wait_for_settings() {
    std::unique_lock lock(mutex);
    wake.wait(lock, [&] { return stop || settings_changed; });
    return !stop;
  }
  // The settings to follow now; a change after this reading wakes wait_for_settings.
  std::optional<NtfySettings> settings() {
    {
      std::lock_guard lock(mutex);
      settings_changed = false;
    }
    return notifier->ntfy();
  }
  void run();
};

// One GET of the reply topic: the body cut into lines, each handled as it completes.
struct PhoneListener::Stream {
  PhoneListener::Core* owner;
  CURL* easy = nullptr;
  std::string buffer;
  bool skipping = false;  // inside a line longer than the limit
  bool broken = false;    // a line that is not UTF-8 ended the stream
  std::string reason;     // the status line's reason phrase

  bool success() const {
    long status = 0;
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
    return status >= 200 && status < 300;
  }

  // False ends the stream.
  bool line(std::string_view text) {
    if (!text.empty() && text.back() == '\r') text.remove_suffix(1);
    if (!base::utf8::is_valid(text)) {
      broken = true;
      return false;
    }
    const auto value = nlohmann::json::parse(text, nullptr, false);
    if (value.is_discarded() || !value.is_object()) return true;
    if (const auto id = value.find("id"); id != value.end() && id->is_string() && plain_id(id->get<std::string>()))
      owner->since = id->get<std::string>();
    const auto event = value.find("event");
    const auto message = value.find("message");
    if (event == value.end() || *event != "message" || message == value.end() || !message->is_string()) return true;
    ReplyMessage reply{message->get<std::string>(), std::nullopt};
    if (const auto time = value.find("time"); time != value.end() && time->is_number_integer())
      reply.time = time->get<std::int64_t>();
    try {
      owner->handler(reply);
    } catch (const std::exception& failure) {
      log()->warn("phone: {}", failure.what());
    }
    return !owner->stopping();
  }

  std::size_t take(const char* data, std::size_t size) {
    if (!success()) return size;  // an error page is no stream
    std::string_view rest(data, size);
    while (!rest.empty()) {
      const auto end = rest.find('\n');
      if (end == std::string_view::npos) {
        if (skipping) return size;
        if (buffer.size() + rest.size() > line_limit) {
          buffer.clear();
          skipping = true;
          return size;
        }
        buffer.append(rest);
        return size;
      }
      if (skipping) {
        skipping = false;
      } else if (buffer.size() + end > line_limit) {
        buffer.clear();
      } else {
        buffer.append(rest.substr(0, end));
        const std::string whole = std::move(buffer);
        buffer.clear();
        if (!line(whole)) return 0;
      }
      rest.remove_prefix(end + 1);
    }
    return size;
  }

  static std::size_t write(char* data, std::size_t size, std::size_t count, void* self) {
    return static_cast<Stream*>(self)->take(data, size * count);
  }
  static std::size_t header(char* data, std::size_t size, std::size_t count, void* self) {
    std::string_view text(data, size * count);
    if (text.starts_with("HTTP/")) {
      // "HTTP/1.1 401 Unauthorized\r\n": the words after the code.
      const auto first = text.find(' ');
      const auto second = first == std::string_view::npos ? first : text.find(' ', first + 1);
      std::string_view reason = second == std::string_view::npos ? std::string_view() : text.substr(second + 1);
      while (!reason.empty() && (reason.back() == '\n' || reason.back() == '\r')) reason.remove_suffix(1);
      static_cast<Stream*>(self)->reason = base::utf8::repair(reason);
    }
    return size * count;
  }
  static int progress(void* self, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    return static_cast<Stream*>(self)->owner->stopping() ? 1 : 0;
  }
};

PhoneListener::PhoneListener(std::shared_ptr<Notifier> notifier, Handler handler, Options options)
    : started_(base::Instant::now()), core_(std::make_shared<Core>()) {
  core_->notifier = std::move(notifier);
  core_->handler = std::move(handler);
  core_->options = options;
  core_->notifier->watch_ntfy([weak = std::weak_ptr<Core>(core_)] {
    const auto core = weak.lock();
    if (!core) return;
    {
      std::lock_guard lock(core->mutex);
      core->settings_changed = true;
    }
    core->wake.notify_all();
  });
}

base::Result<void> PhoneListener::start() {
  // Under the mutex stop() takes: a listener stopped meanwhile is never started after it.
  std::lock_guard lock(core_->mutex);
  if (thread_.joinable() || core_->stop) return {};
  thread_ = TRY(base::start_thread([core = core_, finished = finished_] {
    core->run();
    finished->store(true);
  }));
  return {};
}

PhoneListener::~PhoneListener() {
  stop();
  if (thread_.joinable()) {
    // The last owner of what the handler holds may let go of it on the listener's own thread,
    // which then cannot join itself: it is joined elsewhere once it has ended.
    if (thread_.get_id() == std::this_thread::get_id())
      base::join_later(std::move(thread_), finished_);
    else
      thread_.join();
  }
}

void PhoneListener::stop() {
  {
    std::lock_guard lock(core_->mutex);
    core_->stop = true;
  }
  core_->wake.notify_all();
}

void PhoneListener::Core::run() {
  base::curl::global_init();
  while (!stopping()) {
    const auto settings = this->settings();
    if (!settings) {
      if (!wait_for_settings()) return;
      continue;
    }
    const std::string address = settings->server + "/" + settings->topic + "-reply/json?since=" + since;
    std::unique_ptr<curl_slist, base::curl::ListFree> headers;
    bool usable = true;
    if (settings->token) {
      if (base::curl::header_value_safe(*settings->token))
        headers.reset(curl_slist_append(nullptr, ("Authorization: Bearer " + *settings->token).c_str()));
      else
        usable = false;
    }
    std::unique_ptr<CURL, base::curl::EasyClose> easy(curl_easy_init());
    if (!usable || !easy) {
      log()->debug("ntfy: {}", usable ? "out of memory" : "the access token is not a valid header value");
    } else {
      Stream stream{this, easy.get(), {}, false, false, {}};
      curl_easy_setopt(easy.get(), CURLOPT_URL, address.c_str());
      curl_easy_setopt(easy.get(), CURLOPT_PROTOCOLS_STR, "http,https");
      curl_easy_setopt(easy.get(), CURLOPT_OPENSOCKETFUNCTION, &base::curl::open_cloexec_socket);
      curl_easy_setopt(easy.get(), CURLOPT_NOSIGNAL, 1L);
      curl_easy_setopt(easy.get(), CURLOPT_CONNECTTIMEOUT_MS, 15000L);
      if (headers) curl_easy_setopt(easy.get(), CURLOPT_HTTPHEADER, headers.get());
      curl_easy_setopt(easy.get(), CURLOPT_WRITEFUNCTION, &Stream::write);
      curl_easy_setopt(easy.get(), CURLOPT_WRITEDATA, &stream);
      curl_easy_setopt(easy.get(), CURLOPT_HEADERFUNCTION, &Stream::header);
      curl_easy_setopt(easy.get(), CURLOPT_HEADERDATA, &stream);
      curl_easy_setopt(easy.get(), CURLOPT_NOPROGRESS, 0L);
      curl_easy_setopt(easy.get(), CURLOPT_XFERINFOFUNCTION, &Stream::progress);
      curl_easy_setopt(easy.get(), CURLOPT_XFERINFODATA, &stream);
      const CURLcode code = curl_easy_perform(easy.get());
      if (stopping()) return;
      long status = 0;
      curl_easy_getinfo(easy.get(), CURLINFO_RESPONSE_CODE, &status);
      if (status != 0 && (status < 200 || status >= 300)) {
        log()->warn("ntfy: {} {}", status, stream.reason);
      } else if (code != CURLE_OK && !stream.broken && code != CURLE_PARTIAL_FILE && code != CURLE_RECV_ERROR &&
                 code != CURLE_WRITE_ERROR) {
        log()->debug("ntfy: {}", curl_easy_strerror(code));
      }
    }
    if (!pause(options.reconnect)) return;
  }
}

}  // namespace orbrand_engine::notify
