// Checking a bot's services with one cheap read each, and describing anew the pending proposals
// whose card holds no more than the tool's name.

#include <algorithm>
#include <array>
#include <functional>
#include <span>
#include <system_error>

#include "base/json_nlohmann.hpp"
#include "orbrand_gateway/core.hpp"
#include "orbrand_gateway/gateway.hpp"
#include "orbrand_i18n/lookup.hpp"

namespace orbrand_gateway {
namespace {

using orbrand_connectors::Connector;

constexpr std::array<std::string_view, 3> mail_ids = {"applemail", "outlook", "gmail"};
constexpr std::int64_t day_seconds = 86'400;
constexpr std::int64_t week_seconds = 604'800;

bool one_of(std::string_view id, std::span<const std::string_view> ids) {
  return std::find(ids.begin(), ids.end(), id) != ids.end();
}

// Each line goes to the predicate with its zero-based index, and the lines it accepts are counted.
// The `index == 0` test lets empty text through once, so the predicate sees one empty line. A
// final newline adds no further line: "a\nb\n" gives "a" at 0 and "b" at 1, then the text is empty
// and the loop ends.
std::int64_t count_lines(std::string_view text, const std::function<bool(std::size_t, std::string_view)>& counts) {
  std::int64_t n = 0;
  std::size_t index = 0;
  while (!text.empty() || index == 0) {
    const std::size_t end = text.find('\n');
    const std::string_view line = text.substr(0, end);
    if (counts(index, line)) ++n;
    ++index;
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return n;
}

// Text that does not parse, or parses to something other than an array, counts as 0, so such an
// answer still makes a successful line in check().
std::int64_t json_array_length(std::string_view text) {
  auto parsed = base::json::Value::parse(text);
  if (!parsed.ok() || !parsed.value().is_array()) return 0;
  return static_cast<std::int64_t>(base::json::raw(parsed.value()).size());
}

}  // namespace

// Lines come out in a fixed order: mail services, their calendars, then the entries of `listings`.
// A service that fails adds a line marked false and the loops go on, so one failure never hides
// the others.
std::vector<CheckLine> Core::check(std::string_view bot) {
  const auto lang = orbrand_i18n::CURRENT.get();
  const auto empty = base::json::Value::parse("{}").value();
  std::vector<std::shared_ptr<Connector>> available;
  for (const auto& connector : connectors_)
    if (connector->available_for(bot)) available.push_back(connector);
  // The store is locked for this one statement only, so the connector calls below run without
  // holding it. Both time windows start from this same instant.
  const base::Instant now = store_->lock()->now();

  std::vector<CheckLine> lines;
  const auto fail_line = [&](std::string label, const base::Error& error) {
    lines.push_back({std::move(label), false, error.to_string()});
  };

  for (const auto& connector : available) {
    if (!one_of(connector->id(), mail_ids)) continue;
    const auto max = base::json::Value::parse(R"({"max":1})").value();
    // This call only proves that the inbox answers, so one message is enough and the content is
    // dropped. If it fails, the count below is not tried and the service gets a single line.
    auto listed = connector->call(bot, std::string(connector->id()) + "_list_inbox", max);
    if (!listed.ok()) {
      fail_line(connector->label(), listed.error());
      continue;
    }
    // If the subtraction has no result, the window shrinks to start at `now` and the check still
    // runs.
    const auto since = now.plus_seconds(-day_seconds).value_or(now);
    auto mail = connector->new_mail(bot, since);
    // Two layers are told apart here: no value at all means there is no count to report, so the
    // working inbox gets a plain "ok", while a value holding an error means that the search itself
    // failed.
    if (!mail) {
      lines.push_back({connector->label(), true, "ok"});
    } else if (!mail->ok()) {
      lines.push_back({connector->label(), false,
                       orbrand_i18n::format(lang, "daemon.check.search_failed", {{"error", mail->error().to_string()}})});
    } else {
      lines.push_back({connector->label(), true,
                       orbrand_i18n::plural(lang, "daemon.check.mail", static_cast<std::int64_t>(mail->value().size()))});
    }
  }

  for (const auto& connector : available) {
    if (!one_of(connector->id(), mail_ids)) continue;
    const auto to = now.plus_seconds(week_seconds).value_or(now);
    auto meetings = connector->meetings(bot, now, to);
    // Without a value no calendar line is written at all, unlike the mail pass, where the inbox
    // has already answered and deserves a line.
    if (!meetings) continue;
    std::string label = orbrand_i18n::format(lang, "daemon.check.calendar_of", {{"service", connector->label()}});
    if (!meetings->ok()) {
      fail_line(std::move(label), meetings->error());
    } else {
      lines.push_back({std::move(label), true,
                       orbrand_i18n::plural(lang, "daemon.check.meetings",
                                            static_cast<std::int64_t>(meetings->value().size()))});
    }
  }

  // The other services: one list tool each, its text counted as the service writes it.
  struct Listing {
    std::string_view id;
    std::string_view tool;
    // Message key whose plural form is chosen by the number that `count` returns.
    std::string_view key;
    std::function<std::int64_t(std::string_view)> count;
  };
  const std::array<Listing, 4> listings = {{
      {"teams", "teams_list_chats", "daemon.check.chats",
       [](std::string_view text) {
         // Any line with a "[" stands for one chat, so lines without one add nothing.
         return count_lines(text, [](std::size_t, std::string_view line) { return line.find('[') != line.npos; });
       }},
      {"vendra", "vendra_my_issues", "daemon.check.assigned",
       [](std::string_view text) {
         // The first line is never counted, even if it holds " [". With "Issues [all]\nA-1
         // [open]\nA-2 [done]" the result is 2.
         return count_lines(text,
                            [](std::size_t i, std::string_view line) { return i > 0 && line.find(" [") != line.npos; });
       }},
      {"workspace", "workspace_list_projects", "daemon.check.projects", json_array_length},
      {"github", "github_list_repos", "daemon.check.repos",
       [](std::string_view text) {
         // Only lines holding the dash with a space on both sides count, so this depends on how
         // the tool writes its list. If that layout changes, the count drops to 0 without an
         // error.
         return count_lines(text,
                            [](std::size_t, std::string_view line) { return line.find(" — ") != line.npos; });
       }},
  }};
  for (const auto& listing : listings) {
    for (const auto& connector : available) {
      // Matching goes by id, so a service that is not available to the bot leaves no line, and
      // `listings` sets the order.
      if (connector->id() != listing.id) continue;
      auto listed = connector->call(bot, listing.tool, empty);
      if (!listed.ok()) {
        fail_line(connector->label(), listed.error());
        continue;
      }
      lines.push_back({connector->label(), true,
                       orbrand_i18n::plural(lang, listing.key, listing.count(listed.value().text()))});
    }
  }
  return lines;
}

// Works on a snapshot of the pending actions. The store is not held while a connector describes an
// action, so an action may be decided in between, and its status is looked at again after the
// write.
void Core::redescribe_pending() {
  auto pending = store_->lock()->actions(std::nullopt, false);
  if (!pending.ok()) return;
  for (const auto& action : pending.value()) {
    // A title equal to the tool's name marks a card with nothing more to say; other cards are left
    // as they are.
    if (action.proposal.title != action.tool) continue;
    const auto connector = connector_of(action.tool);
    if (!connector) continue;
    orbrand_ipc::Proposal card = connector->describe(action.bot, action.tool, action.payload);
    // The connector still has no better title, so writing the card would change nothing useful and
    // would announce it for nothing.
    if (card.title == action.tool) continue;
    // The warnings stay those computed when the proposal was made.
    card.flags = action.proposal.flags;
    // Writing the card and reading the action back happen under one lock, so no other holder of
    // the lock can change the action in between. TRY leaves only this lambda, so a failure skips
    // one action and the loop goes on.
    auto changed = [&]() -> base::Result<orbrand_ipc::Action> {
      auto locked = store_->lock();
      TRY(locked->redescribe(action.id, card));
      return locked->action(action.id);
    }();
    if (!changed.ok()) continue;
    // Decided meanwhile: the store left its card alone, and there is nothing new to show.
    if (changed.value().status != orbrand_ipc::ActionStatus::Pending) continue;
    hooks_->action_changed(changed.value(), false);
  }
}

void Gateway::redescribe_pending() {
  // Waits for the earlier pass first. Assigning over a running std::jthread would join it too, but
  // only after the new thread had started, and two passes could then overlap.
  if (redescriber_.joinable()) redescriber_.join();
  try {
    // The thread works through its own copy of `core_` and does not reach back into the Gateway.
    redescriber_ = std::jthread([core = core_] { core->redescribe_pending(); });
  } catch (const std::system_error&) {
    core_->redescribe_pending();  // no thread to spare: done here, before going on
  }
}

}  // namespace orbrand_gateway
