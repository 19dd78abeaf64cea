#include "orbrandd/engine.hpp"

#include "orbrand_engine/phone_listener.hpp"

#include <spdlog/spdlog.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <algorithm>

#include "base/asio_ready.hpp"
#include "orbrand_connectors/applemail.hpp"
#include "orbrand_connectors/github.hpp"
#include "orbrand_connectors/vendra.hpp"
#include "orbrand_connectors/workspace.hpp"
#include "orbrand_browser/lib.hpp"
#include "orbrand_engine/agent/login.hpp"
#include "orbrand_engine/agent/models.hpp"
#include "orbrand_engine/browser_tools.hpp"
#include "orbrand_engine/browsers.hpp"
#include "orbrand_engine/calendar.hpp"
#include "orbrand_engine/cases.hpp"
#include "orbrand_engine/currency.hpp"
#include "orbrand_engine/documents.hpp"
#include "orbrand_engine/matching.hpp"
#include "orbrand_engine/files.hpp"
#include "orbrand_engine/routines_tools.hpp"
#include "orbrand_engine/social.hpp"
#include "orbrand_engine/startup.hpp"
#include "orbrand_engine/testpost_slot.hpp"
#include "orbrand_engine/team.hpp"
#include "orbrand_engine/store_accounts.hpp"
#include "orbrand_engine/bot_tools.hpp"
#include "orbrand_engine/gmail_slot.hpp"
#include "orbrand_engine/microsoft_slot.hpp"
#include "orbrand_engine/pack_files.hpp"
#include "orbrand_engine/vendra.hpp"
#include "orbrand_engine/webhook.hpp"
#include "orbrandd/logging.hpp"
#include "orbrandd/runtime.hpp"
#include "tavik_core/model/item_content.hpp"
#include "tavik_provider/session.hpp"

namespace orbrandd {

namespace asio = boost::asio;
namespace egress = orbrand_sandbox::egress;
using orbrand_engine::Finished;
using orbrand_engine::Queue;
using orbrand_engine::ScheduledAction;

namespace {

asio::awaitable<void> batch_call(Engine& engine, std::string bot) { co_await engine.next_in_batch(std::move(bot)); }
asio::awaitable<void> restart_call(Engine& engine, std::string bot) {
  engine.restart_idle_agent(bot);
  co_return;
}
// The turn may launch an agent, so it is given on the blocking pool.
asio::awaitable<void> coding_done_call(Engine& engine, Finished finished) {
  auto wake = [&engine, &finished] { return engine.coding_done(finished); };
  if (auto woke = co_await blocking_retried(wake, "waking bot " + finished.bot + " after Tavik Workspace"); !woke)
    orbrand_engine::log_coding_done_failure(finished, woke.error());
}

// The callback of the coding follow-ups: notify, note the text in the bot's thread, and queue the
// record for the coding-done task.
orbrand_connectors::workspace::OnFinished coding_done_callback(const std::shared_ptr<orbrand_engine::Shared>& owner,
                                                               const Queue<Finished>::Sender& coding_done) {
  std::weak_ptr<orbrand_engine::Shared> shared = owner;
  return orbrand_engine::coding_done_callback({
      .notify = [shared](const std::string& bot, const std::string& line) {
        if (auto held = shared.lock()) held->notify(bot, line);
      },
      .append_notice = [shared](const std::string& bot, const std::string& text) -> base::Result<void> {
        auto held = shared.lock();
        if (!held) return base::fail("the engine is gone");
        tavik_core::model::Notice notice;
        notice.text = text;
        return held->append(bot, tavik_core::model::ItemContent(std::move(notice)));
      },
      .queue = coding_done,
  });
}

// Starts one of the engine's own threads: gives the reason when the system refused it.
using StartThread = base::Result<void> (*)(Engine&);

// A thread of the engine's own that the system refused (the user out of processes, say) is asked
// for again every refused_thread_pause until it starts, or the engine is stopped (the start then
// gives success and starts nothing) or gone. The daemon serves without it meanwhile.
asio::awaitable<void> start_again(std::weak_ptr<Engine> weak, StartThread start) {
  asio::steady_timer pause(co_await asio::this_coro::executor);
  for (;;) {
    pause.expires_after(refused_thread_pause);
    const auto [cut] = co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
    if (cut) co_return;
    const auto engine = weak.lock();
    if (!engine || start(*engine)) co_return;
  }
}

void start_own_thread(const std::shared_ptr<Engine>& engine, const asio::any_io_executor& executor,
                      const std::string& what, StartThread start) {
  auto started = start(*engine);
  if (started) return;
  detail::log_refused(what, started.error().to_string());
  asio::co_spawn(executor, start_again(engine, start), asio::detached);
}

}  // namespace

struct Engine::Parts {
  std::filesystem::path home;
  std::shared_ptr<orbrand_vault::Vault> vault;
  std::shared_ptr<orbrand_engine::Shared> shared;
  orbrand_gateway::Gateway gateway;
  std::shared_ptr<orbrand_engine::BotEgress> egress;
  egress::EgressProxy egress_proxy;
  orbrand_gateway::Connectors connectors;
  orbrand_gateway::Connectors mail_list;
  std::shared_ptr<orbrand_engine::UnreachableMap> unreachable;
  std::filesystem::path keep_awake_program;
  Queue<Finished>::Sender coding_done;
  asio::any_io_executor executor;
  orbrand_connectors::attachment::Converters converters;
};

Engine::Engine(Parts parts)
    : home_(std::move(parts.home)),
      vault_(std::move(parts.vault)),
      shared_(std::move(parts.shared)),
      gateway_(std::move(parts.gateway)),
      egress_(std::move(parts.egress)),
      egress_proxy_(std::move(parts.egress_proxy)),
      connectors_(std::move(parts.connectors)),
      mail_list_(std::move(parts.mail_list)),
      unreachable_(std::move(parts.unreachable)),
      caffeinate_(std::move(parts.keep_awake_program)),
      vendra_(std::make_unique<orbrand_engine::vendra::Link>(
          home_, vault_, shared_, orbrand_engine::vendra::Options{.tick = orbrand_engine::vendra::tick_from_environment()})),
      model_cache_(std::make_unique<orbrand_engine::ModelCache>()),
      coding_done_(std::move(parts.coding_done)),
      executor_(std::move(parts.executor)),
      converters_(std::move(parts.converters)),
      sign_ins_(std::make_unique<orbrand_engine::SignIns>()) {}

Engine::~Engine() = default;

asio::awaitable<base::Result<std::shared_ptr<Engine>>> Engine::start(std::filesystem::path home,
                                                                      orbrand_store::Store store) {
  StartOptions options;
  co_return co_await start(std::move(home), std::move(store), std::move(options));
}

asio::awaitable<base::Result<std::shared_ptr<Engine>>> Engine::start(std::filesystem::path home,
                                                                      orbrand_store::Store store,
                                                                      StartOptions options) {
  const auto executor = co_await asio::this_coro::executor;

  // What the last stop left: busy bots, runs and delegated tasks.
  if (auto repaired = orbrand_engine::startup::repair(store); !repaired) co_return std::move(repaired).error();

  // The egress proxy with the empty allow-list, its events drained by the log task.
  auto bot_egress = std::make_shared<orbrand_engine::BotEgress>();
  auto [events, events_received] = orbrand_engine::EgressEvents::make();
  egress::EventSender send_event = [events = std::move(events)](egress::EgressEvent event) mutable {
    events.send(std::move(event));
  };
  auto proxy = egress::EgressProxy::start(executor, bot_egress, std::move(send_event));
  if (!proxy) co_return std::move(proxy).error();
  auto unreachable = std::make_shared<orbrand_engine::UnreachableMap>();
  auto log_task = orbrand_engine::egress_log_task(std::move(events_received), unreachable);
  asio::co_spawn(executor, std::move(log_task), asio::detached);

  // The settings read at start.
  if (auto read = orbrand_engine::startup::read_language(store); !read) co_return std::move(read).error();
  auto ntfy = orbrand_engine::startup::read_ntfy(store);
  if (!ntfy) co_return std::move(ntfy).error();

  // The shared state with its channels and queues; the store lives behind its mutex from here.
  auto made = orbrand_engine::Shared::make(std::make_shared<orbrand_store::SharedStore>(std::move(store)),
                                           orbrand_engine::notify::Notifier::make(std::move(ntfy).value()));
  auto shared = made.shared;
  auto [coding_done, coding_done_received] = Queue<Finished>::make();
  auto vault = orbrand_vault::default_vault();
  // GitHub in its slot, unless a test put a connector of its own there.
  options.in_slot.try_emplace("github", std::make_shared<orbrand_connectors::github::GitHub>(
                                            vault, std::make_shared<orbrand_engine::StoreAccounts>(shared->store(), "github")));

  // Vendra's REST tools in their slot (a test may have put another there).
  options.in_slot.try_emplace("vendra", std::make_shared<orbrand_connectors::vendra::Vendra>(
                                            vault, std::make_shared<orbrand_engine::StoreAccounts>(shared->store(), "vendra")));

  // Tavik Workspace in its slot (a test may have put another there); its follow-ups report to
  // the coding-done task.
  if (!options.in_slot.contains("workspace"))
    options.in_slot["workspace"] = std::make_shared<orbrand_connectors::workspace::Workspace>(
        vault, std::make_shared<orbrand_engine::StoreAccounts>(shared->store(), "workspace"),
        coding_done_callback(shared, coding_done));

  // Gmail in its slot (a test may have put another there): the first mail slot the engine asks.
  if (!options.in_slot.contains("gmail"))
    options.in_slot["gmail"] = orbrand_engine::open_gmail(home, shared->store(), vault);

  // Outlook and Teams in their slots (a test may have put others there), each with its own
  // Microsoft tokens.
  if (!options.in_slot.contains("outlook"))
    options.in_slot["outlook"] = orbrand_engine::open_outlook(home, shared->store(), vault);
  if (!options.in_slot.contains("teams"))
    options.in_slot["teams"] = orbrand_engine::open_teams(home, shared->store(), vault);

  // Mail on Mac in its slot (a test may have put another there): the Mac's Mail app through its scripts.
  options.in_slot.try_emplace("applemail", std::make_shared<orbrand_connectors::applemail::AppleMail>(
                                               std::make_shared<orbrand_engine::StoreAccounts>(shared->store(), "applemail")));

  // The test mailbox in its slot (a test may have put another there); an error stops the start.
  if (!options.in_slot.contains("testpost")) {
    auto testpost = orbrand_engine::open_testpost(home, shared->store());
    if (!testpost) co_return std::move(testpost).error();
    options.in_slot["testpost"] = std::move(testpost).value();
  }

  // The bots' browsers, which the browser tools drive.
  auto made_browsers = orbrand_engine::Browsers::make(shared, home);
  if (!made_browsers) co_return std::move(made_browsers).error();
  auto browsers = std::move(made_browsers).value();
  // The bots' own tools for approvals, memory, instructions and skills.
  orbrand_engine::add_bot_tools(shared, options.in_slot);
  // The bots' case tools (a test may have put another there).
  options.in_slot.try_emplace("cases", std::make_shared<orbrand_engine::cases::Cases>(shared));
  // The pack files tools of the bots that packs made (a test may have put another there).
  options.in_slot.try_emplace("pack", std::make_shared<orbrand_engine::packs::PackFiles>(home));
  // The social posts (a test may have put another there).
  options.in_slot.try_emplace("social", std::make_shared<orbrand_engine::social::Social>(shared));
  options.in_slot.try_emplace("team", std::make_shared<orbrand_engine::team::Team>(shared));

  // The four mail connectors, which calendar, matching and documents share.
  orbrand_gateway::Connectors mail_list;
  for (const auto id : {"gmail", "outlook", "applemail", "testpost"}) mail_list.push_back(options.in_slot.at(id));
  // The tools of the engine's own parts (a test may have put others there).
  options.in_slot.try_emplace("routines", std::make_shared<orbrand_engine::routines::Routines>(shared));
  options.in_slot.try_emplace("browser", std::make_shared<orbrand_engine::BrowserTools>(browsers, shared));
  options.in_slot.try_emplace("files", std::make_shared<orbrand_engine::files::Files>(shared));
  // The documents tools, which take attachments from the mail list; receipt matching over it;
  // the exchange rates; the calendar tools, which ask the mail list for a calendar.
  if (!options.in_slot.contains("documents"))
    options.in_slot["documents"] = orbrand_engine::documents::connector(shared, mail_list);
  if (!options.in_slot.contains("mail"))
    options.in_slot["mail"] = std::make_shared<orbrand_engine::matching::Matching>(home, mail_list, shared);
  options.in_slot.try_emplace("currency", std::make_shared<orbrand_engine::currency::Currency>(shared));
  if (!options.in_slot.contains("calendar"))
    options.in_slot["calendar"] = std::make_shared<orbrand_engine::calendar::Calendar>(mail_list);

  // The 23 connectors in the order of every tool list; every slot is filled above.
  orbrand_gateway::Connectors connectors;
  for (const auto id : connector_ids) connectors.push_back(options.in_slot.at(std::string(id)));

  auto gateway = orbrand_gateway::Gateway::start(shared->store(), connectors, shared);
  if (!gateway) co_return std::move(gateway).error();
  log()->info("gateway on {}", gateway.value().url());

  // The daemon's own ports, barred to the bots' browsers (the webhook server's before it binds).
  orbrand_browser::protect_port(gateway.value().port());
  orbrand_browser::protect_port(proxy.value().port());
  orbrand_browser::protect_port(orbrand_engine::webhook::port());

  gateway.value().redescribe_pending();

  auto engine = std::make_shared<Engine>(Parts{
      .home = std::move(home),
      .vault = std::move(vault),
      .shared = shared,
      .gateway = std::move(gateway).value(),
      .egress = std::move(bot_egress),
      .egress_proxy = std::move(proxy).value(),
      .connectors = std::move(connectors),
      .mail_list = std::move(mail_list),
      .unreachable = std::move(unreachable),
      .keep_awake_program = std::move(options.keep_awake_program),
      .coding_done = std::move(coding_done),
      .executor = executor,
      .converters = std::move(options.converters),
  });

  engine->start_browsers(std::move(options.browsers), std::move(browsers));
  engine->suggestion_deadline_ = options.suggestion_deadline;

  using orbrand_connectors::oauth::OAuthClient;  // the sign-in clients are read once, at start
  engine->services_ = options.services ? std::move(options.services)
                                       : std::make_shared<ConnectServices>(OAuthClient::google(engine->home_),
                                                                          OAuthClient::microsoft(engine->home_));
  // The paired phones, and the Vendra link with the calls its tasks make (the tick comes with
  // its own part).
  engine->load_phones();
  engine->link_vendra_tasks();
  start_own_thread(engine, executor, "the Vendra link", [](Engine& started) { return started.vendra_->start(); });
  // The pack feed watcher: first check a minute after start, then every six hours.
  engine->watch_packs();
  if (auto awake = engine->keep_awake(std::nullopt); !awake)
    log()->warn("keeping this computer awake: {}", awake.error().to_string());

  const std::weak_ptr<Engine> weak = engine;
  Engine::run_scheduled(engine, std::move(made.receivers.scheduled));
  auto batches = orbrand_engine::drain_task<Engine, std::string>(weak, std::move(made.receivers.batches), batch_call);
  asio::co_spawn(executor, std::move(batches), asio::detached);
  auto restarts =
      orbrand_engine::drain_task<Engine, std::string>(weak, std::move(made.receivers.restarts), restart_call);
  asio::co_spawn(executor, std::move(restarts), asio::detached);
  auto codings =
      orbrand_engine::drain_task<Engine, Finished>(weak, std::move(coding_done_received), coding_done_call);
  asio::co_spawn(executor, std::move(codings), asio::detached);
  auto webhooks = orbrand_engine::webhook::serve(shared);
  asio::co_spawn(executor, std::move(webhooks), asio::detached);
  engine->listen_to_phone();
  start_own_thread(engine, executor, "the phone listener",
                   [](Engine& started) { return started.phone_listener_->start(); });

  co_return engine;
}

orbrand_connectors::workspace::OnFinished Engine::on_finished() { return coding_done_callback(shared_, coding_done_); }

void Engine::shutdown() {
  // Documents being made end first: the tool calls waiting on them are the gateway's to finish.
  for (const auto& connector : connectors_)
    if (auto documents = std::dynamic_pointer_cast<orbrand_engine::documents::Documents>(connector)) documents->stop_all();
  if (phone_listener_) phone_listener_->stop();
  vendra_->stop();
  stop_pack_checks();
  // The coding follow-ups end without reporting: nothing is left to hear them.
  for (const auto& connector : connectors_)
    if (auto workspace = std::dynamic_pointer_cast<orbrand_connectors::workspace::Workspace>(connector)) workspace->stop();
  attempts_.stop();
  if (bot_browsers_) bot_browsers_->close_all();
  std::map<std::string, Live> sessions;
  sessions.swap(*live_.lock());
  for (auto& [bot, live] : sessions) {
    gateway_->revoke(live.token);
    if (live.session) live.session->shutdown();
  }
  // Notifications on their way get a moment to arrive; one stuck longer goes with the process.
  shared_->notifier()->wait_idle(std::chrono::seconds(2));
  std::call_once(shut_down_, [] { log()->info("the engine is shut down"); });
}

base::Result<bool> Engine::keep_awake(std::optional<bool> choice) {
  return orbrand_engine::keep_awake(*shared_->store(), caffeinate_, choice);
}

base::Result<void> Engine::set_language(const std::string& code) {
  return orbrand_engine::set_language(*shared_->store(), code);
}

}  // namespace orbrandd
