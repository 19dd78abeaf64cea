// A bot suggested from the user's own words: the on-device model first when it is on, else a
// one-off designer agent under the sandbox, whose events are read on the runtime with a deadline.

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <spdlog/spdlog.h>

#include <exception>

#include "base/instant.hpp"
#include "base/utf8.hpp"
#include "orbrand_engine/agent/claude_token.hpp"
#include "orbrand_engine/agent/prepare.hpp"
#include "orbrand_engine/local_model.hpp"
#include "orbrand_engine/suggestion.hpp"
#include "orbrandd/engine.hpp"
#include "orbrandd/runtime.hpp"
#include "tavik_provider/receiver_awaitable.hpp"
#include "tavik_provider/session.hpp"
#include "turn_parts.hpp"

// g++ 12 pairs the aligned_alloc inside Asio's coroutine-frame allocator with the frame's own
// operator delete, which frees it correctly, and warns about the large frame here.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace orbrandd {

namespace asio = boost::asio;
namespace suggestion = orbrand_engine::suggestion;
using orbrand_ipc::Suggestion;
using turns::text_of;

namespace {

// The record the designer agent runs as; never stored.
orbrand_ipc::Bot designer_record() {
  orbrand_ipc::Bot bot;
  bot.id = "designer";
  bot.name = "Orbrand";
  bot.instructions = std::string(suggestion::instructions);
  bot.agent = orbrand_ipc::AgentKind::Tavik;
  bot.redact_ids = true;
  bot.created_at = base::Instant::now();
  return bot;
}

// A designer run between its start and its end.
struct DesignerRun {
  std::string key;  // its egress key
  std::shared_ptr<tavik_provider::AgentSession> session;
  std::optional<tavik_provider::EventReceiver> events;
};

}  // namespace

asio::awaitable<base::Result<Suggestion>> Engine::suggest_bot(std::string description) {
  const auto self = shared_from_this();
  const std::string trimmed(base::utf8::trim_white_space(description));
  if (trimmed.empty()) co_return base::fail(text_of("daemon.suggest.describe_first"));
  const std::string prompt = suggestion::prompt(trimmed);

  // The on-device model: its switch, its availability and its answer all wait on orbrand-local.
  using OnDevice = std::optional<base::Result<Suggestion>>;
  auto on_device = [this, &trimmed, &prompt]() -> OnDevice {
    if (!orbrand_engine::local_model::local_on(*shared_->store())) return std::nullopt;
    auto answer = orbrand_engine::local_model::generate(suggestion::instructions, prompt);
    if (!answer) return base::Result<Suggestion>(std::move(answer).error());
    auto parsed = suggestion::parse_suggestion(*answer);
    if (parsed) suggestion::fix_weekday(*parsed, trimmed);
    return parsed;
  };
  OnDevice tried;
  std::string ended_abnormally;
  try {
    tried = co_await blocking(on_device);
  } catch (const std::exception& failure) {
    ended_abnormally = failure.what();
  } catch (...) {
    ended_abnormally = "the on-device model's task ended abnormally";
  }
  if (tried && tried->ok()) co_return std::move(*tried);
  if (tried) suggestion::note_on_device_failure(tried->error().to_string());
  if (!ended_abnormally.empty()) suggestion::note_on_device_failure(ended_abnormally);

  // The designer agent. Each run has an egress key and secret of its own, so a second suggestion
  // made meanwhile cannot cut off the first one's agent; the folders are the designer's, shared.
  DesignerRun run;
  run.key = "designer-" + std::to_string(++designer_runs_);
  auto start = [this, &run, &prompt]() -> base::Result<void> {
    const auto bot = designer_record();
    const auto secret = TRY(orbrand_engine::BotEgress::new_secret());
    const std::string proxy = "http://" + run.key + ":" + secret + "@" + egress_proxy_->address();
    const std::uint16_t ports[] = {egress_proxy_->port()};
    auto prepared = TRY(orbrand_engine::agent::prepare(home_, bot, std::nullopt, proxy, {}, {}, ports));
    orbrand_engine::with_claude_token(bot.agent, prepared.config, *shared_->store(), *vault_);
    std::vector<std::string> hosts;
    if (prepared.label)
      for (auto host : orbrand_engine::agent::provider_hosts(*prepared.label)) hosts.emplace_back(host);
    egress_->set(run.key, hosts, secret);
    auto started = TRY(tavik_provider::start_session(turns::provider_kind(bot.agent), std::move(prepared.config)));
    run.session = std::move(started.session);
    run.events.emplace(std::move(started.events));
    return run.session->send(tavik_provider::events::Prompt{prompt, {}});
  };
  // Shutting down kills the child; releasing the session reaps it and joins its readers.
  auto release = [this, &run] {
    if (run.session) run.session->shutdown();
    run.session.reset();
    run.events.reset();
    egress_->forget(run.key);
  };
  base::Result<void> started = co_await blocking(start);
  if (!started) {
    co_await blocking(release);
    co_return std::move(started).error();
  }

  // The deadline shuts the session down, which ends its events.
  auto timed_out = std::make_shared<std::atomic<bool>>(false);
  asio::steady_timer deadline(co_await asio::this_coro::executor, suggestion_deadline_);
  deadline.async_wait([timed_out, session = std::weak_ptr(run.session)](const boost::system::error_code& error) {
    if (error) return;
    timed_out->store(true);
    if (auto held = session.lock()) held->shutdown();
  });
  suggestion::DesignerAnswer gathered;
  std::optional<base::Result<std::string>> outcome;
  while (!outcome) {
    auto event = co_await tavik_provider::receive(*run.events);
    if (!event) {
      outcome = base::Result<std::string>(suggestion::DesignerAnswer::stopped());
      break;
    }
    outcome = gathered.take(*event);
  }
  deadline.cancel();
  co_await blocking(release);

  if (timed_out->load()) co_return base::fail(text_of("daemon.suggest.too_slow"));
  if (!*outcome) co_return std::move(*outcome).error();
  auto parsed = suggestion::parse_suggestion(**outcome);
  if (!parsed) co_return std::move(parsed).error();
  suggestion::fix_weekday(*parsed, trimmed);
  co_return std::move(parsed).value();
}

}  // namespace orbrandd
