/*
 * Logs the bots' outgoing connections and passes on what Tavik Workspace has finished.
 * egress_log_task takes events until their channel closes and gives each to note_egress, which
 * also records, in a map shared under a lock, what a bot failed to reach. The callback from
 * coding_done_callback notifies with the first line, adds the whole text as a notice, and may then
 * queue the result.
 */
#include "orbrand_engine/engine_tasks.hpp"

#include <spdlog/spdlog.h>

#include "log.hpp"

namespace orbrand_engine {

namespace egress = orbrand_sandbox::egress;

void note_egress(const egress::EgressEvent& event, UnreachableMap& unreachable) {
  if (auto logger = detail::log(); logger->should_log(spdlog::level::info)) {
    logger->info("egress {} {}:{} for {} ({} up, {} down){}", event.allowed ? "allowed" : "REFUSED", event.host,
                 event.port, egress::optional_debug_form(event.bot), event.up, event.down,
                 event.reason ? ": " + *event.reason : std::string());
  }
  // Let through but nothing reached: the end of the bot's turn explains it with this entry.
  if (event.allowed && event.up == 0 && event.down == 0 && event.bot && event.reason)
    (*unreachable.lock())[*event.bot] = Unreached{event.host, *event.reason};
}

boost::asio::awaitable<void> egress_log_task(EgressEvents::Receiver events, std::shared_ptr<UnreachableMap> unreachable) {
  for (;;) {
    auto event = co_await base::receive(events);
    if (!event) co_return;
    note_egress(*event, *unreachable);
  }
}

void log_coding_done_failure(const Finished& finished, const base::Error& error) {
  detail::log()->warn("waking {} after Tavik Workspace: {}", finished.bot, error.to_string());
}

// "Done\r\nDetails" gives "Done". Without a newline the whole text comes back, and the view is
// valid only as long as the caller's text.
std::string_view first_line(std::string_view text) {
  const auto end = text.find('\n');
  if (end == std::string_view::npos) return text;
  auto line = text.substr(0, end);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

orbrand_connectors::workspace::OnFinished coding_done_callback(CodingDoneSinks sinks) {
  auto held = std::make_shared<CodingDoneSinks>(std::move(sinks));
  return [held](Finished finished) {
    held->notify(finished.bot, std::string(first_line(finished.text)));
    if (auto added = held->append_notice(finished.bot, finished.text); !added)
      detail::log()->warn("telling {} about Tavik Workspace: {}", finished.bot, added.error().to_string());
    // Last, because `finished` is moved away here. Other statuses are told but not queued.
    if (finished.status == "idle" || finished.status == "failed") held->queue.send(std::move(finished));
  };
}

}  // namespace orbrand_engine
