// The daemon link's HTTPS client on libcurl. Each call uses its own easy handle; the handles share
// one connection and DNS cache, so calls reuse connections without waiting for each other.

#include "orbrand_vendra/client.hpp"

#include <curl/curl.h>

#include <array>
#include <mutex>
#include <utility>

#include "base/curl.hpp"
#include "base/json_answer.hpp"
#include "base/utf8.hpp"
#include "orbrand_i18n/lang.hpp"
#include "orbrand_i18n/lookup.hpp"

namespace orbrand_vendra {
namespace {

constexpr std::string_view api_path = "/api/daemon";

using base::curl::collect;
using base::curl::EasyClose;
using base::curl::global_init;
using base::curl::ListFree;

bool has_control_character(std::string_view text) {
  for (const unsigned char c : text) {
    if ((c < 0x20 && c != '\t') || c == 0x7f) return true;
  }
  return false;
}

}  // namespace

std::string_view daemon_version() noexcept { return ORBRAND_VERSION; }

std::string Refused::text() const { return "Vendra answered " + std::to_string(status) + ": " + message; }

std::string Refused::debug() const {
  return "Refused { status: " + std::to_string(status) + ", message: " + base::json::Value(message).dump() + " }";
}

base::Error Failure::error() const {
  if (const auto* r = refused()) return base::Error(r->text());
  return std::get<base::Error>(value_);
}

// The shared caches, guarded by one lock per kind of data.
struct Client::Transport {
  CURLSH* share = nullptr;
  std::chrono::milliseconds limit{};
  std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;

  ~Transport() {
    if (share) curl_share_cleanup(share);
  }

  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* self) {
    static_cast<Transport*>(self)->locks[static_cast<std::size_t>(data)].lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* self) {
    static_cast<Transport*>(self)->locks[static_cast<std::size_t>(data)].unlock();
  }
};

bool server_allowed(std::string_view s) noexcept {
  if (s.starts_with("https://")) return true;
  for (const std::string_view loopback : {std::string_view("http://127.0.0.1"), std::string_view("http://localhost")}) {
    if (s.starts_with(loopback)) {
      const std::string_view rest = s.substr(loopback.size());
      if (rest.empty() || rest.front() == ':' || rest.front() == '/') return true;
    }
  }
  return false;
}

std::string path_segment(std::string_view text) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (const unsigned char c : text) {
    const bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                            c == '-' || c == '_' || c == '~';
    if (unreserved) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 0xf];
    }
  }
  return out;
}

base::Result<Client> Client::create(std::string_view server, std::string_view token, std::string_view version,
                                    std::chrono::milliseconds limit) {
  std::string_view trimmed = base::utf8::trim_white_space(server);
  while (!trimmed.empty() && trimmed.back() == '/') trimmed.remove_suffix(1);
  if (!server_allowed(trimmed)) {
    return base::fail(orbrand_i18n::format(orbrand_i18n::CURRENT.get(), "daemon.vendra.https_only",
                                           {{"server", trimmed}}));
  }
  global_init();
  auto transport = std::make_unique<Transport>();
  transport->limit = limit;
  transport->share = curl_share_init();
  if (!transport->share) return base::fail("building the HTTP client: out of memory");
  curl_share_setopt(transport->share, CURLSHOPT_LOCKFUNC, &Transport::lock);
  curl_share_setopt(transport->share, CURLSHOPT_UNLOCKFUNC, &Transport::unlock);
  curl_share_setopt(transport->share, CURLSHOPT_USERDATA, transport.get());
  curl_share_setopt(transport->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
  curl_share_setopt(transport->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  curl_share_setopt(transport->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
  return Client(std::string(trimmed) + std::string(api_path), std::string(base::utf8::trim_white_space(token)),
                std::string(version), std::move(transport));
}

Client::Client(std::string base, std::string token, std::string version, std::unique_ptr<Transport> transport)
    : base_(std::move(base)), token_(std::move(token)), version_(std::move(version)), transport_(std::move(transport)) {}
Client::Client(Client&&) noexcept = default;
Client& Client::operator=(Client&&) noexcept = default;
Client::~Client() = default;

std::string Client::debug() const {
  return "Client { base: " + base::json::Value(base_).dump() + ", token: Sensitive, version: " +
         base::json::Value(version_).dump() + " }";
}

Request Client::post(std::string_view path, const std::optional<std::string>& lease) const {
  Request request;
  request.url = base_ + std::string(path);
  request.headers.push_back("Authorization: Bearer " + token_);
  request.headers.push_back("X-Vendra-Client: orbrandd/" + version_);
  request.headers.emplace_back("X-Vendra-Client-Capabilities: await,actors,answers");
  request.headers.emplace_back("Accept: application/json");
  if (lease) {
    // curl sends "Name;" as the header with an empty value.
    request.headers.push_back(lease->empty() ? std::string("X-Vendra-Lease;") : "X-Vendra-Lease: " + *lease);
  }
  // Checked here, not in each value: a control character would split or end a header line.
  if (has_control_character(token_) || has_control_character(version_) ||
      (lease && has_control_character(*lease))) {
    request.unsendable = "a header value holds a control character";
  } else if (has_control_character(request.url)) {
    request.unsendable = "the address holds a control character";
  }
  return request;
}

Reply<std::optional<base::json::Value>> Client::send(const Request& request, std::string_view body) const {
  const auto reaching = [](std::string cause) { return base::Error(std::move(cause)).context("reaching Vendra"); };
  if (request.unsendable) return reaching(*request.unsendable);
  std::unique_ptr<CURL, EasyClose> easy(curl_easy_init());
  if (!easy) return reaching("the HTTP client could not make a request");
  std::unique_ptr<curl_slist, ListFree> headers;
  const auto add = [&headers](const char* line) {
    curl_slist* grown = curl_slist_append(headers.get(), line);
    if (!grown) return false;
    (void)headers.release();  // the list grew in place or was new: `grown` owns it all
    headers.reset(grown);
    return true;
  };
  for (const auto& line : request.headers) {
    if (!add(line.c_str())) return reaching("out of memory");
  }
  if (!add("Content-Type: application/json") || !add("Expect:")) return reaching("out of memory");
  std::string answer;
  char error_text[CURL_ERROR_SIZE] = {};
  CURL* e = easy.get();
  curl_easy_setopt(e, CURLOPT_SHARE, transport_->share);
  curl_easy_setopt(e, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(e, CURLOPT_POST, 1L);
  curl_easy_setopt(e, CURLOPT_POSTFIELDS, body.data());
  curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  // libcurl sends a request again, unasked, when a connection it took from its cache ends before
  // any answer came. Every call here changes something at Vendra (a claim, a task's messages, its
  // end, the answers a heartbeat hands over), so each goes on a new connection, which libcurl
  // never tries twice: a call whose answer is lost is a failure, not a second claim or message.
  curl_easy_setopt(e, CURLOPT_FRESH_CONNECT, 1L);
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(transport_->limit.count()));
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &collect);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &answer);
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, error_text);
  if (const CURLcode code = curl_easy_perform(e); code != CURLE_OK) {
    return reaching(error_text[0] != '\0' ? std::string(error_text) : std::string(curl_easy_strerror(code)));
  }
  long status = 0;
  curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &status);
  if (status == 204) return std::optional<base::json::Value>();
  if (status >= 200 && status <= 299) {
    auto parsed = base::json::parse_last_value_wins(answer);
    if (!parsed.ok()) return std::move(parsed).error().context("reading Vendra's answer");
    return std::optional<base::json::Value>(std::move(parsed).value());
  }
  std::string message = refusal_message(answer).value_or(answer);
  return Refused{static_cast<std::uint16_t>(status), std::move(message)};
}

Reply<bool> Client::ack(std::string_view path, const std::optional<std::string>& lease, std::string_view body) const {
  auto answer = send(post(path, lease), body);
  if (!answer.ok()) return answer.failure();
  if (!answer.value()) return false;
  auto read = read_ack(*answer.value());
  if (!read.ok()) return std::move(read).error();
  return read->cancel_requested;
}

std::string Client::task_path(std::string_view task, std::string_view action) const {
  return "/tasks/" + path_segment(task) + "/" + std::string(action);
}

namespace {

// Any success is success; the answer's content is not used.
Reply<Done> done(Reply<std::optional<base::json::Value>> answer) {
  if (!answer.ok()) return answer.failure();
  return Done{};
}

}  // namespace

Reply<Registered> Client::register_agents(std::string_view daemon_id, std::string_view name,
                                          const std::vector<Actor>& actors) const {
  auto answer = send(post("/register", std::nullopt), register_body(daemon_id, name, version_, actors));
  if (!answer.ok()) return answer.failure();
  if (!answer.value()) return base::fail("Vendra gave no answer to register");
  auto read = read_registered(*answer.value());
  if (!read.ok()) return std::move(read).error();
  return std::move(read).value();
}

Reply<Beat> Client::heartbeat(std::string_view daemon_id) const {
  auto answer = send(post("/heartbeat", std::nullopt), daemon_id_body(daemon_id));
  if (!answer.ok()) {
    if (const auto* r = answer.failure().refused(); r && r->status == 410) return Beat{{}, true};
    return answer.failure();
  }
  if (!answer.value()) return Beat{};
  return Beat{answers(*answer.value()), false};
}

Reply<std::optional<Task>> Client::claim(std::string_view daemon_id) const {
  auto answer = send(post("/tasks/claim", std::nullopt), daemon_id_body(daemon_id));
  if (!answer.ok()) return answer.failure();
  if (!answer.value()) return std::optional<Task>();
  auto read = read_task(data_member(*answer.value()));
  if (!read.ok()) return std::move(read).error();
  return std::optional<Task>(std::move(read).value());
}

Reply<bool> Client::start(std::string_view task, const std::optional<std::string>& lease) const {
  return ack(task_path(task, "start"), lease, "{}");
}

Reply<bool> Client::messages(std::string_view task, const std::optional<std::string>& lease,
                             const std::vector<Message>& list) const {
  return ack(task_path(task, "messages"), lease, messages_body(list));
}

Reply<Done> Client::await_person(std::string_view task, const std::optional<std::string>& lease,
                                 const Waiting& waiting) const {
  return done(send(post(task_path(task, "await"), lease), await_body(waiting)));
}

Reply<Resumed> Client::resume(std::string_view task, std::string_view daemon_id, bool in_runtime) const {
  auto answer = send(post(task_path(task, "resume"), std::nullopt), resume_body(daemon_id, in_runtime));
  if (!answer.ok()) return answer.failure();
  if (!answer.value()) return base::fail("Vendra gave no answer to resume");
  auto read = read_resumed(*answer.value());
  if (!read.ok()) return std::move(read).error();
  return std::move(read).value();
}

Reply<Done> Client::complete(std::string_view task, const std::optional<std::string>& lease, std::string_view summary,
                             std::optional<double> cost) const {
  return done(send(post(task_path(task, "complete"), lease), complete_body(summary, cost)));
}

Reply<Done> Client::fail(std::string_view task, const std::optional<std::string>& lease, std::string_view error,
                         bool retryable) const {
  return done(send(post(task_path(task, "fail"), lease), fail_body(error, retryable)));
}

Reply<Done> Client::cancel_ack(std::string_view task, const std::optional<std::string>& lease) const {
  return done(send(post(task_path(task, "cancel-ack"), lease), "{}"));
}

}  // namespace orbrand_vendra
