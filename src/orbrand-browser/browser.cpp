// Finding the browser program, its version probe, the launch behind the guard, the watchers on the
// DevTools connection (the navigation guard and the refusal reporting) and closing.

#include "orbrand_browser/browser.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <map>
#include <set>
#include <thread>

#include "base/beneath.hpp"
#include "base/fd.hpp"
#include "base/json_nlohmann.hpp"
#include "base/utf8.hpp"
#include "log.hpp"
#include "watchers.hpp"
#include "orbrand_ipc/url.hpp"
#include "base/search_path.hpp"
#include "base/spawn.hpp"
#include "base/start_thread.hpp"

extern char** environ;

namespace orbrand_browser {

using namespace std::chrono_literals;
using base::json::from_raw;
using base::json::raw;

std::vector<std::string> chrome_paths() {
  return {"/usr/lib/chromium/chromium", "/usr/bin/chromium", "/opt/google/chrome/chrome",
          "/opt/brave.com/brave/brave", "/opt/microsoft/msedge/msedge"};
}

std::optional<std::string> find_chrome(const std::vector<std::string>& paths) {
  if (const char* named = std::getenv("ORBRAND_CHROME")) return std::string(named);
  for (const auto& path : paths) {
    struct stat status;
    if (::stat(path.c_str(), &status) == 0) return path;
  }
  return std::nullopt;
}

std::uint32_t major_version(std::string_view output) {
  const auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  std::size_t at = 0;
  while (at < output.size()) {
    while (at < output.size() && space(output[at])) ++at;
    const auto start = at;
    while (at < output.size() && !space(output[at])) ++at;
    std::string_view word = output.substr(start, at - start);
    if (word.empty()) continue;
    word = word.substr(0, word.find('.'));
    if (!word.empty() && word.front() == '+') word.remove_prefix(1);
    if (word.empty() || word.size() > 10) continue;
    std::uint64_t value = 0;
    bool digits = true;
    for (char c : word) {
      if (c < '0' || c > '9') {
        digits = false;
        break;
      }
      value = value * 10 + static_cast<std::uint64_t>(c - '0');
    }
    if (digits && value <= 0xFFFFFFFFull) return static_cast<std::uint32_t>(value);
  }
  return 150;
}

std::string user_agent(std::uint32_t major) {
  return "Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/" +
         std::to_string(major) + ".0.0.0 Safari/537.36";
}

std::vector<std::string> launch_arguments(const std::filesystem::path& profile, std::string_view agent,
                                          std::uint16_t proxy_port) {
  return {"--headless=new",
          "--remote-debugging-pipe",
          "--user-data-dir=" + profile.string(),
          "--no-first-run",
          "--no-default-browser-check",
          "--disable-features=Translate,OptimizationHints,MediaRouter,AutofillServerCommunication,"
          "CertificateTransparencyComponentUpdater",
          "--password-store=basic",
          "--window-size=1280,800",
          "--user-agent=" + std::string(agent),
          "--proxy-server=http://127.0.0.1:" + std::to_string(proxy_port),
          "--proxy-bypass-list=<-loopback>",
          "--disable-quic",
          "--force-webrtc-ip-handling-policy=disable_non_proxied_udp",
          "--dns-prefetch-disable",
          "--disable-background-networking",
          "--disable-component-update",
          "--disable-sync",
          "--disable-default-apps",
          "--disable-domain-reliability",
          "--disable-client-side-phishing-detection",
          "--no-pings",
          "--metrics-recording-only",
          "about:blank"};
}

std::vector<std::string> browser_environment() {
  static constexpr std::string_view names[] = {"HOME", "PATH", "LANG", "TZ", "TMPDIR", "XDG_RUNTIME_DIR"};
  std::vector<std::string> out;
  base::search_path::wait();  // the browser's PATH is the login shell's, once known
  for (char** entry = environ; entry && *entry; ++entry) {
    const std::string_view text(*entry);
    const auto name = text.substr(0, text.find('='));
    bool keep = name.starts_with("LC_") || name.starts_with("FONTCONFIG_");
    for (auto allowed : names) keep = keep || name == allowed;
    if (keep && !name.starts_with("ORBRAND_")) out.emplace_back(text);
  }
  return out;
}

namespace {

// A descriptor moved to 5 or above, so that placing the child's 3 and 4 cannot overwrite it.
base::Fd high(base::Fd fd) {
  if (fd.get() >= 5) return fd;
  return base::Fd(::fcntl(fd.get(), F_DUPFD_CLOEXEC, 5));
}

}  // namespace

base::Result<pid_t> spawn(const std::string& program, const std::vector<std::string>& arguments, int three, int four,
                          int out) {
  base::Spawn child;
  // It goes with the daemon, which alone drives it, and the pages it shows are anyone's: whatever
  // memory they take, the OOM killer takes the browser before the daemon.
  child.open(0, "/dev/null", O_RDONLY).own_group().die_with_parent().oom_first();
  if (out >= 0)
    child.dup2(out, 1);
  else
    child.open(1, "/dev/null", O_WRONLY);
  child.open(2, "/dev/null", O_WRONLY);
  if (three >= 0) child.dup2(three, 3);
  if (four >= 0) child.dup2(four, 4);
  child.close_from(three >= 0 ? 5 : 3);

  std::vector<std::string> argv = arguments;
  argv.insert(argv.begin(), program);
  std::vector<std::string> env = browser_environment();
  auto arg_pointers = base::spawn_pointers(argv);
  auto env_pointers = base::spawn_pointers(env);

  pid_t pid = -1;
  const int spawned = child.start(&pid, program.c_str(), arg_pointers.data(), env_pointers.data());
  if (spawned != 0) return base::system_error(spawned).context("starting " + program);
  return pid;
}

namespace {

// Run at the start of every new document of the page, before its own scripts.
constexpr const char* stop_data_documents = "if (location.protocol === 'data:') window.stop();";

// An address as a log line shows it: data: addresses can be megabytes long.
std::string shortened(const std::string& address) {
  constexpr std::size_t shown = 120;
  if (address.size() <= shown) return address;
  std::size_t cut = shown;
  while (cut > 0 && (static_cast<unsigned char>(address[cut]) & 0xC0) == 0x80) --cut;
  return address.substr(0, cut) + "…";
}

void kill_and_reap(pid_t pid) {
  if (::kill(-pid, SIGKILL) != 0) ::kill(pid, SIGKILL);
  while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
  }
}

// A browser keeps its single-instance socket in a folder of its own in the temporary folder,
// which it removes when it ends by itself but not when it is killed: every closed browser would
// leave one behind. The profile's SingletonSocket link names it. Only a folder directly in the
// temporary folder the browser was given is touched, and in it only the two entries the browser
// puts there; the folder goes when that leaves it empty.
void remove_socket_folder(const std::filesystem::path& profile) {
  if (profile.empty()) return;
  std::error_code error;
  const auto socket = std::filesystem::read_symlink(profile / "SingletonSocket", error);
  const auto name = socket.parent_path().filename();
  if (error || socket.filename() != "SingletonSocket" || name.empty() || name == "." || name == "..") return;
  const char* named = std::getenv("TMPDIR");
  const std::filesystem::path temporary = named != nullptr && *named != '\0' ? named : "/tmp";
  if (!std::filesystem::equivalent(socket.parent_path().parent_path(), temporary, error)) return;
  auto parent = base::Folder::open(temporary);
  if (!parent) return;
  auto folder = parent->folder(name);
  if (!folder) return;
  ::unlinkat(folder->fd(), "SingletonSocket", 0);
  ::unlinkat(folder->fd(), "SingletonCookie", 0);
  ::unlinkat(parent->fd(), name.c_str(), AT_REMOVEDIR);
}

}  // namespace

std::uint32_t probe_version(const std::string& program) {
  auto pipe = base::make_pipe();
  if (!pipe) return 150;
  base::Fd read_end = high(std::move(pipe->read));
  auto started = spawn(program, {"--version"}, -1, -1, pipe->write.get());
  pipe->write.reset();
  if (!started) return 150;
  // A program that never ends is given ten seconds, then stopped: the probe never fails a launch.
  std::string output;
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd wait{read_end.get(), POLLIN, 0};
    const int ready = ::poll(&wait, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) break;
    char buffer[4096];
    const auto got = ::read(read_end.get(), buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    if (output.size() < 65536) output.append(buffer, static_cast<std::size_t>(got));
  }
  kill_and_reap(*started);
  return major_version(base::utf8::repair(output));
}

namespace {

// A program's version stays what it was until its file changes, so each file is probed once: the
// probe is a whole browser start of its own.
std::uint32_t known_version(const std::string& program) {
  struct stat status;
  if (::stat(program.c_str(), &status) != 0) return probe_version(program);
  const auto key = program + '\0' + std::to_string(status.st_dev) + ':' + std::to_string(status.st_ino) + ':' +
                   std::to_string(status.st_size) + ':' + std::to_string(status.st_mtim.tv_sec) + '.' +
                   std::to_string(status.st_mtim.tv_nsec);
  static std::mutex mutex;
  static std::map<std::string, std::uint32_t> known;
  {
    std::lock_guard lock(mutex);
    if (auto it = known.find(key); it != known.end()) return it->second;
  }
  const auto major = probe_version(program);
  std::lock_guard lock(mutex);
  known.emplace(key, major);
  return major;
}

}  // namespace

base::Result<std::shared_ptr<Browser>> Browser::launch(const std::string& program,
                                                       const std::filesystem::path& profile,
                                                       std::vector<std::string> domains, Changes changes,
                                                       LaunchOptions options) {
  std::error_code made;
  std::filesystem::create_directories(profile, made);
  if (made) return base::Error(made.message());

  std::shared_ptr<Browser> browser(new Browser());
  browser->domains_ = std::make_shared<Sites>();
  browser->domains_->list = std::move(domains);
  browser->watchers_ = std::make_unique<Watchers>();
  browser->load_limit_ = options.load_limit;
  auto refusals = browser->watchers_->refusals;

  // The guard's refusals wait here until the page's own request for the host shows up.
  auto refused = [refusals](const std::string& host) {
    {
      std::lock_guard lock(refusals->mutex);
      refusals->waiting.emplace_back(host, std::chrono::steady_clock::now() + 1s);
    }
    refusals->changed.notify_all();
  };
  auto guard = Guard::start(browser->domains_, refused, options.guard);
  if (!guard) return std::move(guard).error().context("starting the browser's guard");
  browser->guard_ = std::move(*guard);

  const auto agent = user_agent(known_version(program));

  auto commands = base::make_pipe();
  if (!commands) return std::move(commands).error();
  auto replies = base::make_pipe();
  if (!replies) return std::move(replies).error();
  base::Fd child_reads = high(std::move(commands->read));
  base::Fd child_writes = high(std::move(replies->write));
  auto started = spawn(program, launch_arguments(profile, agent, browser->guard_->port()), child_reads.get(),
                       child_writes.get(), -1);
  // The child's ends are the child's alone, or the end of the pipe would never be seen.
  child_reads.reset();
  child_writes.reset();
  if (!started) return std::move(started).error();
  {
    std::lock_guard lock(browser->child_mutex_);
    browser->child_ = *started;
    browser->profile_ = profile;
  }
  // From here on every failure drops the record, which kills the group and reaps the browser.

  auto attached = Cdp::attach(replies->read.release(), commands->write.release(), options.cdp);
  if (!attached) return std::move(attached).error();
  browser->cdp_ = std::move(*attached);
  auto& cdp = *browser->cdp_;

  // The first answer shows the browser is up; the pipe ending first means it is not.
  auto first = cdp.call("Target.getTargets", from_raw(nlohmann::ordered_json::object()));
  std::optional<base::Result<Json>> targets;
  const auto limit = std::chrono::steady_clock::now() + options.pause * options.attempts;
  while (!(targets = first.try_receive()) && std::chrono::steady_clock::now() < limit) std::this_thread::sleep_for(2ms);
  if (!targets || !*targets) {
    if (targets && (*targets).error().message() != "the browser closed") return std::move(*targets).error();
    return base::Error("the browser did not start");
  }

  std::string target;
  if (const auto& infos = raw(**targets)["targetInfos"]; infos.is_array()) {
    for (const auto& info : infos) {
      if (info.is_object() && info.value("type", nlohmann::ordered_json()) == "page") {
        if (info.contains("targetId") && info["targetId"].is_string()) target = info["targetId"].get<std::string>();
        break;
      }
    }
  }
  if (target.empty()) {
    auto created = call_and_wait(cdp, "Target.createTarget", from_raw({{"url", "about:blank"}}));
    if (!created) return std::move(created).error();
    const auto& id = raw(*created)["targetId"];
    if (!id.is_string()) return base::Error("no page");
    target = id.get<std::string>();
  }
  nlohmann::ordered_json attach_params = {{"targetId", target}, {"flatten", true}};
  auto attach = call_and_wait(cdp, "Target.attachToTarget", from_raw(std::move(attach_params)));
  if (!attach) return std::move(attach).error();
  if (const auto& session = raw(*attach)["sessionId"]; session.is_string())
    browser->session_ = session.get<std::string>();
  else
    return base::Error("could not attach to the page");

  if (auto enabled = browser->page("Page.enable", from_raw(nlohmann::ordered_json::object())); !enabled)
    return std::move(enabled).error();
  nlohmann::ordered_json metrics = {{"width", 1280}, {"height", 800}, {"deviceScaleFactor", 1}, {"mobile", false}};
  if (auto set = browser->page("Emulation.setDeviceMetricsOverride", from_raw(std::move(metrics))); !set)
    return std::move(set).error();

  // Chromium commits data: documents without pausing them for interception, so every new document
  // of the page checks its own address first and stops before anything of it is parsed or run.
  if (auto added = browser->page("Page.addScriptToEvaluateOnNewDocument", from_raw({{"source", stop_data_documents}}));
      !added)
    return std::move(added).error();

  auto& watchers = *browser->watchers_;
  // The navigation guard: the paused stream exists before interception is enabled, so no paused
  // request is missed.
  auto paused = std::make_shared<cdp::PausedStream>(cdp.paused());
  auto navigation = base::start_thread([&watchers, paused, connection = browser->cdp_, session = browser->session_,
                                        sites = browser->domains_] {
    while (!watchers.stop) {
      auto got = paused->receive_for(100ms);
      if (!got) continue;
      auto* event = std::get_if<cdp::Event>(&*got);
      if (!event) return;
      if (event->method != "Fetch.requestPaused" || event->session != session) continue;
      const auto& params = raw(event->params);
      std::string id, address;
      if (params.is_object()) {
        if (auto it = params.find("requestId"); it != params.end() && it->is_string()) id = it->get<std::string>();
        if (auto it = params.find("request"); it != params.end() && it->is_object())
          if (auto url = it->find("url"); url != it->end() && url->is_string()) address = url->get<std::string>();
      }
      bool ok = false;
      {
        std::lock_guard lock(sites->mutex);
        ok = allowed(sites->list, address);
      }
      if (ok) {
        connection->send("Fetch.continueRequest", from_raw({{"requestId", id}}), session);
      } else {
        detail::log()->info("browser: refused {}", address);
        nlohmann::ordered_json fail = {{"requestId", id}, {"errorReason", "BlockedByClient"}};
        connection->send("Fetch.failRequest", from_raw(std::move(fail)), session);
      }
    }
  });
  if (!navigation) return std::move(navigation).error();
  watchers.navigation = std::move(*navigation);
  nlohmann::ordered_json patterns = {
      {"patterns", nlohmann::ordered_json::array(
                       {{{"urlPattern", "*"}, {"resourceType", "Document"}, {"requestStage", "Request"}}})}};
  if (auto enabled = browser->page("Fetch.enable", from_raw(std::move(patterns))); !enabled)
    return std::move(enabled).error();

  // The refusal reporting: hosts the page asks for, and the guard's refusals waiting to be matched.
  auto subscription = std::make_shared<cdp::Subscription>(cdp.events());
  auto requests = base::start_thread([subscription, refusals, session = browser->session_] {
    while (auto event = cdp::next_event(*subscription)) {
      if (event->session != session) continue;
      const auto& params = raw(event->params);
      if (event->method == "Page.frameNavigated") {
        // Stopped at its start by the page's own script; it is still a refusal worth a line.
        if (!params.is_object() || !params.contains("frame") || !params["frame"].is_object()) continue;
        const auto& url = params["frame"].value("url", nlohmann::ordered_json());
        if (url.is_string() && url.get<std::string>().starts_with("data:"))
          detail::log()->info("browser: refused {}", shortened(url.get<std::string>()));
        continue;
      }
      if (event->method != "Network.requestWillBeSent") continue;
      if (!params.is_object() || !params.contains("request") || !params["request"].is_object()) continue;
      const auto& url = params["request"].value("url", nlohmann::ordered_json());
      if (!url.is_string()) continue;
      const auto parsed = orbrand_ipc::url::parse(url.get<std::string>());
      if (!parsed || !parsed->host) continue;
      std::string host = parsed->host->text;
      for (char& c : host)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      {
        std::lock_guard lock(refusals->mutex);
        refusals->requested.insert(std::move(host));
      }
      refusals->changed.notify_all();
    }
  });
  if (!requests) return std::move(requests).error();
  watchers.requests = std::move(*requests);
  auto reporter = base::start_thread([refusals, changes = std::move(changes)] {
    std::unique_lock lock(refusals->mutex);
    while (!refusals->stop) {
      refusals->changed.wait_for(lock, 100ms);
      const auto now = std::chrono::steady_clock::now();
      std::vector<std::string> report;
      for (auto it = refusals->waiting.begin(); it != refusals->waiting.end();) {
        if (refusals->requested.count(it->first)) {
          report.push_back(it->first);
          it = refusals->waiting.erase(it);
        } else if (it->second <= now) {
          it = refusals->waiting.erase(it);
        } else {
          ++it;
        }
      }
      if (report.empty() || !changes) continue;
      lock.unlock();
      for (const auto& host : report) changes(host);
      lock.lock();
    }
  });
  if (!reporter) return std::move(reporter).error();
  watchers.reporter = std::move(*reporter);
  if (auto enabled = browser->page("Network.enable", from_raw(nlohmann::ordered_json::object())); !enabled)
    return std::move(enabled).error();
  return browser;
}

std::shared_ptr<Browser> Browser::adopt(std::shared_ptr<Cdp> cdp, std::string session,
                                        std::vector<std::string> domains, LaunchOptions options) {
  std::shared_ptr<Browser> browser(new Browser());
  browser->cdp_ = std::move(cdp);
  browser->session_ = std::move(session);
  browser->domains_ = std::make_shared<Sites>();
  browser->domains_->list = std::move(domains);
  browser->watchers_ = std::make_unique<Watchers>();
  browser->load_limit_ = options.load_limit;
  return browser;
}

Browser::~Browser() {
  close();
  if (watchers_) watchers_->stop_told();
  cdp_.reset();
  if (watchers_) watchers_->join_requests();
}

base::Result<Json> Browser::page(std::string_view method, Json params) {
  return call_and_wait(*cdp_, method, std::move(params), session_);
}

void Browser::close() {
  std::lock_guard lock(child_mutex_);
  if (child_ < 0) return;
  kill_and_reap(std::exchange(child_, -1));
  remove_socket_folder(profile_);
}

void Browser::set_domains(std::vector<std::string> domains) { domains_->replace(std::move(domains)); }

std::vector<std::string> Browser::domains() const { return domains_->copy(); }

std::uint16_t Browser::proxy_port() const { return guard_ ? guard_->port() : 0; }

pid_t Browser::pid() const {
  std::lock_guard lock(child_mutex_);
  return child_;
}

}  // namespace orbrand_browser
