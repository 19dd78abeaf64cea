// The bench daemon of orbrandd-load: the daemon's real server, connections and dispatch over an
// engine made up for measuring. Its bots, its stream of events and pictures and its slow
// operation are set by its command line:
//
//   orbrandd-load daemon [--bots N] [--events delta|bot|item:PER_SECOND] [--frames PER_SECOND:BYTES]
//                        [--slow-ms MS] [--waiting-mib N] [--line-mib N]
//
// Every event and picture carries the monotonic clock at its emission ("t=<ns>", first in its
// text), so a reader in another process can tell how long it took to arrive. `search` takes
// --slow-ms before answering: the request that holds a blocking thread.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "load_daemon.hpp"
#include "orbrand_ipc/protocol.hpp"
#include "orbrandd/engine_operations.hpp"
#include "orbrandd/logging.hpp"
#include "orbrandd/runtime.hpp"
#include "orbrandd/serve.hpp"

namespace orbrandd_load {
namespace {

namespace ipc = orbrand_ipc;
using namespace std::chrono_literals;

// CLOCK_MONOTONIC counts from one starting point for all processes on a machine and is not moved
// by changes to the wall clock. That is what lets a reader elsewhere subtract a stamp from its own
// reading. The reader has to read this same clock for the difference to mean anything.
std::int64_t monotonic_ns() {
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  // The seconds are made 64 bits wide before the multiplication, so the product can't overflow a
  // narrower type. With 12 s and 345 ns the result is 12000000345.
  return std::int64_t{now.tv_sec} * 1'000'000'000 + now.tv_nsec;
}

// The closing semicolon marks where the number ends, whatever text or padding follows:
// "t=12000000345;xxxx" still parses.
std::string stamp() { return "t=" + std::to_string(monotonic_ns()) + ";"; }

// The defaults describe a quiet daemon: with no event kind and both rates at zero, BenchEngine
// starts no emitter thread and only answers requests. The limits keep the server's own defaults
// unless a flag replaces one.
struct Settings {
  unsigned bots = 20;
  std::string event_kind;  // "" for none
  double events_per_second = 0;
  double frames_per_second = 0;
  std::size_t frame_bytes = 200 * 1024;
  std::chrono::milliseconds slow{0};
  orbrandd::ConnectionLimits limits{};
};

// Builds the same bot for the same n on each run. A size above 600 adds size - 600 letters of
// instructions, so 2048 gives 1448. At 600 or below they are left alone, since the unsigned
// subtraction would wrap to a huge length.
ipc::Bot bot_numbered(unsigned n, std::size_t size) {
  ipc::Bot bot;
  // Adding n to a twelve-digit base keeps the last group of the id at twelve digits without zero
  // padding: n = 7 ends in 100000000007. Even the largest 32-bit n doesn't add a digit.
  bot.id = "0190c0de-0000-7000-8000-" + std::to_string(100000000000ULL + n);
  bot.name = "Bot " + std::to_string(n);
  bot.role = "Keeps the inbox in order";
  bot.last_line = "Replied to the landlord about the deposit";
  // A constant time, like the constant texts, keeps the record the same from run to run.
  bot.created_at = base::Instant::from_unix(1740787200).value();
  // Instructions fill the record to about the size asked for.
  if (size > 600) bot.instructions.assign(size - 600, 'i');
  return bot;
}

// Wraps the text as something the assistant said. Both ids are fresh on each call, so two items
// with the same seq are still different items, and items from one listing don't share a thread id.
tavik_core::model::TranscriptItem item_numbered(std::int64_t seq, std::string text) {
  tavik_core::model::TranscriptItem item;
  item.id = base::Uuid::v7();
  item.thread_id = base::Uuid::v7();
  item.seq = seq;
  item.content = tavik_core::model::Assistant{std::move(text), std::nullopt};
  item.created_at = base::Instant::from_unix(1740787200).value();
  return item;
}

// The one error behind each operation the bench doesn't serve. It converts to a failed Result of
// whatever type the caller returns, so a request sent by mistake gets a readable error and not an
// empty success.
base::Error unserved() {
  return base::fail("the load tool's engine serves bots, items, search, status and install_pack only");
}

// Answers a few requests from made-up data, while up to two threads of its own push stamped events
// and pictures into channels_, from which subscribers receive them. The settings and bots don't
// change after construction, so request threads and emitters read them without a lock. Only the
// stop flag needs the mutex.
class BenchEngine final : public orbrandd::EngineOperations {
 public:
  // The bots are built before any thread starts, because the event emitter reads bots_ without
  // locking. An emitter must not start earlier than this body, where all the members it uses
  // already exist.
  explicit BenchEngine(const Settings& settings) : settings_(settings) {
    for (unsigned n = 0; n < settings.bots; ++n) bots_.push_back(bot_numbered(n, 2048));
    // Events need both a kind and a rate above zero: "item:0" starts no thread.
    if (settings.events_per_second > 0 && !settings.event_kind.empty())
      emitters_.emplace_back([this] { emit_events(); });
    // Pictures have a thread of their own, so making large frames doesn't hold up the pace of the
    // events.
    if (settings.frames_per_second > 0) emitters_.emplace_back([this] { emit_frames(); });
  }
  // Stops and joins the emitters before any member is destroyed, since they use channels_, bots_
  // and the mutex until they return. Destroying a thread that is still joinable would also end the
  // process.
  ~BenchEngine() override {
    {
      // The flag is set under the mutex so that an emitter can't check it, find it false and then
      // miss the notification before it sleeps. The lock is released before the joins, because
      // pace takes the mutex again before it can see the flag and leave.
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    stop_.notify_all();
    for (auto& thread : emitters_) thread.join();
  }

  base::Broadcast<orbrandd::EventLine>::Receiver subscribe_events() override {
    return channels_.events.subscribe();
  }
  base::Broadcast<orbrandd::EventLine>::Receiver subscribe_frames() override {
    return channels_.frames.subscribe();
  }
  // Hands out the counter itself, so the caller changes it in place. Nothing in this engine reads
  // it or acts on it.
  std::atomic<unsigned>& present_clients() override { return present_; }

  // Each call returns a copy of the whole list, so the cost of a reply grows with --bots.
  base::Result<std::vector<ipc::Bot>> bots() override { return bots_; }
  // The thread and the position asked for are ignored: each call makes the first `limit` items
  // anew. A limit of 3 gives seq 1, 2 and 3 with texts that say item 0, 1 and 2, and a limit of 0
  // gives an empty list.
  base::Result<std::vector<tavik_core::model::TranscriptItem>> items(const std::string&, std::optional<std::int64_t>,
                                                                     std::uint32_t limit) override {
    std::vector<tavik_core::model::TranscriptItem> items;
    items.reserve(limit);
    for (std::uint32_t n = 0; n < limit; ++n)
      items.push_back(item_numbered(n + 1, "Here is the summary of the thread you asked for, item " +
                                               std::to_string(n) + ", with a few lines of text in it."));
    return items;
  }
  base::Result<std::vector<ipc::SearchHit>> search(const std::string&) override {
    // This blocks the calling thread itself and doesn't yield to other work, which is the load
    // being measured. With the default of zero the answer comes without a wait.
    std::this_thread::sleep_for(settings_.slow);
    // No hits, so the time of a search is the sleep and the round trip, not the writing of a large
    // reply.
    return std::vector<ipc::SearchHit>{};
  }
  // The reply names the size of the pack text that arrived, so the whole line was read.
  base::Result<ipc::pack::PackInfo> install_pack(const std::string& pack, bool) override {
    ipc::pack::PackInfo info;
    info.id = "no.example.bench";
    // A pack text of 3145728 bytes comes back as "3145728 bytes", which the sender can compare
    // with what it sent.
    info.name = std::to_string(pack.size()) + " bytes";
    return info;
  }

  // What an engine with nothing waiting and no bot at work says. It is never known at once, so
  // each status goes to the blocking pool: the round trip of a request that the pool answers at
  // once.
  base::Result<std::string> spoken_status() override { return std::string("Nothing is waiting for you."); }

  // Every other request: the load tool never sends one.
  boost::asio::awaitable<base::Result<orbrand_ipc::Suggestion>> suggest_bot(std::string) override {
    // The function returns an awaitable, so it has to be a coroutine: co_return hands the error to
    // whoever awaits it, where the plain operations below simply return it.
    co_return unserved();
  }
  boost::asio::awaitable<base::Result<orbrand_ipc::BrowserState>> browser(
      std::string, orbrand_ipc::BrowserCommand) override {
    co_return unserved();
  }
  base::Result<orbrand_ipc::Bot> create_bot(const orbrand_ipc::NewBot&) override { return unserved(); }
  base::Result<orbrand_ipc::Bot> update_bot(const std::string&, const orbrand_ipc::BotPatch&) override {
    return unserved();
  }
  base::Result<void> delete_bot(const std::string&) override { return unserved(); }
  base::Result<std::vector<orbrand_ipc::AgentStats>> stats(std::uint32_t) override { return unserved(); }
  base::Result<orbrand_ipc::response::Actions> actions(const std::optional<std::string>&, bool) override {
    return unserved();
  }
  base::Result<std::vector<orbrand_ipc::Connection>> connections(const std::string&) override { return unserved(); }
  base::Result<std::vector<orbrand_ipc::AwayEntry>> away(base::Instant) override { return unserved(); }
  base::Result<orbrand_ipc::Summary> summary(base::Instant, base::Instant) override { return unserved(); }
  base::Result<void> set_language(const std::string&) override { return unserved(); }
  base::Result<bool> keep_awake(std::optional<bool>) override { return unserved(); }
  base::Result<void> send_with(
      const std::string&, const std::string&, const std::vector<std::filesystem::path>&) override {
    return unserved();
  }
  base::Result<void> interrupt(const std::string&) override { return unserved(); }
  base::Result<void> retry(const std::string&) override { return unserved(); }
  base::Result<std::string> connect(const std::string&, const std::string&) override { return unserved(); }
  base::Result<void> disconnect(const std::string&, const std::string&) override { return unserved(); }
  base::Result<std::string> connect_token(const std::string&, const std::string&, const std::string&) override {
    return unserved();
  }
  base::Result<orbrand_ipc::Action> undo(const std::string&) override { return unserved(); }
  base::Result<orbrandd::ToolChecks> check(const std::string&) override { return unserved(); }
  base::Result<std::vector<orbrand_ipc::ModelChoice>> models(orbrand_ipc::AgentKind) override { return unserved(); }
  base::Result<std::vector<orbrand_ipc::AgentInfo>> all_agents() override { return unserved(); }
  base::Result<void> agent_login(orbrand_ipc::AgentKind) override { return unserved(); }
  base::Result<std::vector<orbrand_ipc::AgentInfo>> set_claude_token(const std::string&) override { return unserved(); }
  base::Result<orbrand_ipc::response::LocalModel> local_model(std::optional<bool>) override { return unserved(); }
  base::Result<std::vector<orbrand_ipc::Memory>> memories(const std::string&) override { return unserved(); }
  base::Result<void> save_memory(const std::string&, const std::optional<std::string>&, const std::string&) override {
    return unserved();
  }
  base::Result<void> delete_memory(const std::string&) override { return unserved(); }
  base::Result<std::vector<orbrand_ipc::Skill>> skills(const std::string&) override { return unserved(); }
  base::Result<std::vector<orbrand_ipc::Skill>> delete_skill(const std::string&) override { return unserved(); }
  base::Result<void> test_skill(const std::string&) override { return unserved(); }
  base::Result<bool> x_premium(std::optional<bool>) override { return unserved(); }
  base::Result<std::optional<std::string>> mastodon_server(const std::optional<std::string>&) override {
    return unserved();
  }
  base::Result<orbrand_ipc::Routine> create_routine(
      const std::string&,
      const std::string&,
      const std::string&,
      const tavik_core::orchestration::Schedule&,
      const std::optional<orbrand_ipc::Condition>&) override {
    return unserved();
  }
  base::Result<std::vector<orbrand_ipc::Routine>> routines(const std::optional<std::string>&) override {
    return unserved();
  }
  base::Result<orbrand_ipc::Routine> set_routine_enabled(const std::string&, bool) override { return unserved(); }
  base::Result<void> delete_routine(const std::string&) override { return unserved(); }
  base::Result<orbrand_ipc::WaitingTimes> waiting_times(
      std::optional<std::uint32_t>, std::optional<std::uint32_t>) override {
    return unserved();
  }
  base::Result<orbrand_ipc::VendraStatus> vendra_connect(const std::string&, const std::string&) override {
    return unserved();
  }
  base::Result<void> vendra_disconnect() override { return unserved(); }
  base::Result<orbrand_ipc::VendraStatus> vendra_status() override { return unserved(); }
  base::Result<std::vector<orbrand_ipc::Case>> cases(bool) override { return unserved(); }
  base::Result<orbrand_ipc::CaseDetail> case_detail(const std::string&) override { return unserved(); }
  base::Result<orbrand_ipc::CaseDetail> new_case(const std::string&) override { return unserved(); }
  base::Result<std::filesystem::path> export_case(const std::string&) override { return unserved(); }
  base::Result<orbrand_ipc::CaseDetail> update_case(
      const std::string&,
      std::optional<orbrand_ipc::CaseStatus>,
      const std::optional<std::string>&,
      const std::optional<std::string>&,
      const std::optional<std::string>&) override {
    return unserved();
  }
  base::Result<orbrandd::ProofFiles> proof(
      const std::optional<std::string>&,
      const std::optional<std::string>&,
      std::optional<base::Instant>,
      std::optional<base::Instant>) override {
    return unserved();
  }
  base::Result<std::vector<orbrand_ipc::RuleSuggestion>> rule_suggestions(const std::string&) override {
    return unserved();
  }
  base::Result<void> decide_rule_suggestion(const std::string&, const std::string&, bool) override {
    return unserved();
  }
  base::Result<void> test_instructions(const std::string&) override { return unserved(); }
  base::Result<void> shadow_report(const std::string&) override { return unserved(); }
  base::Result<void> shadow_adjust(const std::string&, boost::asio::any_io_executor) override { return unserved(); }
  base::Result<orbrand_ipc::Action> decide(
      const std::string&,
      bool,
      const std::optional<base::json::Value>&,
      std::optional<base::Instant>,
      std::optional<orbrand_ipc::DecidedVia>) override {
    return unserved();
  }
  base::Result<orbrand_ipc::Action> reject_reason(const std::string&, orbrand_ipc::RejectReason) override {
    return unserved();
  }
  base::Result<orbrand_ipc::Explanation> explain(const std::string&) override { return unserved(); }
  base::Result<orbrand_ipc::RulePreview> preview_rules(const std::string&, const orbrand_policy::Policy&) override {
    return unserved();
  }
  base::Result<void> decide_learned(const std::string&, std::int64_t, bool) override { return unserved(); }
  base::Result<void> replay(
      const std::string&, const std::optional<std::string>&, const std::optional<std::string>&) override {
    return unserved();
  }
  base::Result<std::vector<orbrand_ipc::pack::PackInfo>> packs() override { return unserved(); }
  base::Result<std::vector<orbrand_ipc::pack::PackInfo>> remove_pack(const std::string&) override { return unserved(); }
  base::Result<std::vector<orbrand_ipc::pack::PackInfo>> check_packs() override { return unserved(); }
  base::Result<std::vector<orbrand_ipc::pack::PackInfo>> update_pack(const std::string&) override { return unserved(); }
  base::Result<orbrand_ipc::recipe::Recipe> export_recipe(const std::string&) override { return unserved(); }
  base::Result<orbrand_ipc::Bot> import_recipe(const orbrand_ipc::recipe::Recipe&, bool) override { return unserved(); }
  base::Result<orbrand_ipc::response::PhonePairing> pair_phone() override { return unserved(); }
  base::Result<std::vector<orbrand_ipc::PhoneInfo>> phones() override { return unserved(); }
  base::Result<std::vector<orbrand_ipc::PhoneInfo>> remove_phone(const std::string&) override { return unserved(); }
  base::Result<bool> phone_chat(std::optional<bool>) override { return unserved(); }
  base::Result<std::optional<orbrandd::NtfySettings>> ntfy(
      std::optional<bool>, const std::optional<std::string>&) override {
    return unserved();
  }

 private:
  // Sends `per_second` values a second, made by `make`, until the engine goes.
  template <class Make>
  void pace(double per_second, Make make) {
    // What is due is worked out from this one starting point and not from the previous tick, so
    // late wake-ups don't add up and the average rate holds.
    const auto start = std::chrono::steady_clock::now();
    std::uint64_t sent = 0;
    std::unique_lock lock(mutex_);
    while (!stopping_) {
      // The mutex is free while values are made and sent, so the destructor can set the flag
      // without waiting for a batch. It must be held again for the wait and for the loop's test.
      lock.unlock();
      const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      // The fraction is cut off, so a value goes out only once its full interval has passed: at 2
      // a second the first is sent after half a second.
      const auto due = static_cast<std::uint64_t>(elapsed * per_second);
      // Sends everything that has fallen due since the last pass. At 500 a second, 10.1 ms after
      // the start, 5 are due; if 3 have gone, numbers 3 and 4 follow at once. Rates above 1000 a
      // second therefore arrive in small bursts, about 20 per wake-up at 20000.
      for (; sent < due; ++sent) channels_.emit(make(sent));
      lock.lock();
      // Wakes after about a millisecond to look at the clock again, or at once when the destructor
      // notifies. The predicate keeps a spurious wake-up from ending the wait early.
      stop_.wait_for(lock, 1ms, [this] { return stopping_; });
    }
  }

  void emit_events() {
    // The callback runs on the emitter thread and gets the running number of the event, from 0. It
    // takes its stamp when called, just before the emit, so the time spent waiting for the next
    // tick isn't counted as delivery time.
    pace(settings_.events_per_second, [this](std::uint64_t n) -> ipc::Event {
      if (settings_.event_kind == "bot") {
        // Goes round the bots in turn: with 20 bots, event 45 is about bot 5. With --bots 0 one is
        // made on the spot, since the remainder by zero is undefined. Either way `bot` is a copy,
        // so the stamp below never touches the shared list.
        auto bot = bots_.empty() ? bot_numbered(0, 2048) : bots_[n % bots_.size()];
        // The stamp travels in a field that clients get with the record, so a bot event needs no
        // extra field for timing.
        bot.last_line = stamp();
        return ipc::Event(ipc::Event::Bot{std::move(bot)});
      }
      if (settings_.event_kind == "item") {
        std::string text = stamp();
        // Pads the text to 10240 bytes in all, stamp included, so the size stays the same however
        // many digits the clock has.
        text.resize(10 * 1024, 'x');
        // Sequence numbers start at 1, as in items(), while n starts at 0.
        return ipc::Event(ipc::Event::Item{"b1", item_numbered(static_cast<std::int64_t>(n) + 1, std::move(text))});
      }
      // The small event, a stamp and a few words. Any kind other than "bot" and "item" ends up
      // here.
      return ipc::Event(ipc::Event::Delta{"b1", stamp() + " the next few words"});
    });
  }

  void emit_frames() {
    pace(settings_.frames_per_second, [this](std::uint64_t) {
      std::string jpeg = stamp();
      // Filler up to the size asked for, not a real image. resize also shortens, so the size has
      // to be larger than the stamp for the time to arrive whole.
      jpeg.resize(settings_.frame_bytes, 'A');
      return ipc::Event(ipc::Event::Frame{"b1", std::move(jpeg), 1280, 800});
    });
  }

  const Settings settings_;
  std::vector<ipc::Bot> bots_;
  orbrandd::EventChannels channels_;
  std::atomic<unsigned> present_{0};
  // Guards stopping_ and nothing else, and is the mutex that stop_ waits with.
  std::mutex mutex_;
  std::condition_variable stop_;
  bool stopping_ = false;
  // Filled only in the constructor and joined only in the destructor, so the list itself needs no
  // lock.
  std::vector<std::thread> emitters_;
};

// Reads flag and value pairs into settings. Returns false for an unknown flag, a missing colon or
// a flag without a value, while the number conversions throw when they find no number or one out
// of range. Settings may be half filled after either, so the caller must drop them. A repeated
// flag overrides the earlier one, and no arguments at all leave the defaults.
bool parse(const std::vector<std::string>& args, Settings& settings) {
  for (std::size_t i = 0; i + 1 < args.size(); i += 2) {
    const std::string& flag = args[i];
    const std::string& value = args[i + 1];
    if (flag == "--bots") {
      settings.bots = static_cast<unsigned>(std::stoul(value));
    } else if (flag == "--events") {
      // "item:200" splits into the kind "item" and 200 events a second.
      const auto colon = value.find(':');
      if (colon == std::string::npos) return false;
      settings.event_kind = value.substr(0, colon);
      settings.events_per_second = std::stod(value.substr(colon + 1));
    } else if (flag == "--frames") {
      // Here the rate comes first: "30:65536" means 30 pictures a second of 65536 bytes each.
      const auto colon = value.find(':');
      if (colon == std::string::npos) return false;
      settings.frames_per_second = std::stod(value.substr(0, colon));
      settings.frame_bytes = std::stoul(value.substr(colon + 1));
    } else if (flag == "--slow-ms") {
      settings.slow = std::chrono::milliseconds(std::stol(value));
    } else if (flag == "--waiting-mib") {
      // Both limits are given in MiB and kept in bytes.
      settings.limits.waiting = std::stoul(value) * orbrandd::MiB;
    } else if (flag == "--line-mib") {
      settings.limits.line = std::stoul(value) * orbrandd::MiB;
    } else {
      return false;
    }
  }
  // The loop stops before a last flag that has no value, so an odd count is caught here: for
  // "--bots 5 --events" the bots are read, then 3 % 2 makes the result false.
  return args.size() % 2 == 0;
}

}  // namespace

// Runs the daemon until serving ends. The exit status is 2 for a command line it can't use, 1 when
// serving fails and 0 otherwise.
int run_daemon(const std::vector<std::string>& args) {
  Settings settings;
  try {
    if (!parse(args, settings)) {
      std::fprintf(stderr, "orbrandd-load daemon: bad arguments\n");
      return 2;
    }
  } catch (const std::exception&) {
    // The conversions throw invalid_argument or out_of_range, both caught as std::exception, so a
    // mistyped number ends in a message and not in an abort.
    std::fprintf(stderr, "orbrandd-load daemon: bad number\n");
    return 2;
  }
  orbrandd::install_logger();
  orbrandd::Runtime runtime;
  orbrandd::ServeOptions options;
  options.limits = settings.limits;
  // This is where the made-up engine takes the place of the real one: the server calls this to get
  // its operations, and the engine it passes in is ignored. The settings are captured by value, so
  // the function doesn't depend on the local variable. The emitters start when it is called, not
  // before.
  options.operations = [settings](std::shared_ptr<orbrandd::Engine>) -> std::shared_ptr<orbrandd::EngineOperations> {
    return std::make_shared<BenchEngine>(settings);
  };
  // Holds this thread until the server is done. The options are moved in and must not be used
  // afterwards.
  auto outcome = runtime.block_on(orbrandd::serve(std::move(options)));
  // Comes before the outcome is looked at, so the runtime is left in the same way after a failure
  // as after a normal end.
  runtime.leave();
  if (!outcome) {
    std::fprintf(stderr, "orbrandd-load daemon: %s\n", outcome.error().to_string().c_str());
    return 1;
  }
  return 0;
}

}  // namespace orbrandd_load
